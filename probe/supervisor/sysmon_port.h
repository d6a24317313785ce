#pragma once
// What the system monitor needs around it: the line to the monitor controller, semaphores, the
// send lock, the pending-request queue, sleeps, the options and the boot configuration, the
// supervisor's events, the dtrap, the temperature sensor and the kernel service.  The board
// implements them over the OS library; host tests give their own over pipes or a pty.
#include <stdint.h>

struct sysmon_request;

// Writes len bytes of one request line (with its newline): 0, or nonzero on a write error.
int32_t sysmon_port_write(const char* line, uint32_t len);
// Reads one reply line of at most capacity - 1 characters into buf, NUL-terminated, with its
// newline when the line ended within the room.  Returns the length, 0 once the line is closed
// for good (the reader ends), or -1 with *error on a read error.
int32_t sysmon_port_read_line(char* buf, uint32_t capacity, int32_t* error);

// Counting semaphores, created with count 0.
int32_t sysmon_port_sem_create(void** sem);
void sysmon_port_sem_destroy(void* sem);
void sysmon_port_sem_clear(void* sem);
void sysmon_port_sem_release(void* sem);
int32_t sysmon_port_sem_wait(void* sem);
// 0 after a release, or 209 when none came within ms milliseconds.
int32_t sysmon_port_sem_wait_ms(void* sem, uint32_t ms);

// The send lock.
void sysmon_port_lock(void);
void sysmon_port_unlock(void);

// The pending-request queue (16 records, oldest first).  send: 0 or a failure when full.
// receive: 0 with the oldest, or nonzero when it is empty and wait is false (or the queue is
// shut down for good).
int32_t sysmon_port_queue_send(const sysmon_request* request);
int32_t sysmon_port_queue_receive(sysmon_request* request, bool wait);

void sysmon_port_sleep_ms(uint32_t ms);
void sysmon_port_print(const char* text);
// The name of a status, or null when it has none.
const char* sysmon_port_error_name(int32_t status);

// An xswitch option (sysmon.voltage_check, sysmon.stricter_voltage_check, sysmon.poll_10Hz).
bool sysmon_port_option(const char* name);
// The fan control mode of the cached boot configuration.
int32_t sysmon_port_fan_mode(void);
// The boot ROM's revision text ("" when unknown).
const char* sysmon_port_board_revision(void);
bool sysmon_port_has_pod_identity(void);
int32_t sysmon_port_tmp421_setup(void);
int32_t sysmon_port_tmp421_read(float* local, float* remote);

bool sysmon_port_has_event_connection(void);
void sysmon_port_button_event(uint32_t pressed);
void sysmon_port_overheat_event(void);
void sysmon_port_dtrap(const char* source, const char* text);

// Kernel-service request 2 (on 1 / off 0), and the update: two file-system flushes, then request
// 6 with text, its output text into out.
int32_t sysmon_port_travik(uint32_t on);
int32_t sysmon_port_update(const char* text, char* out, uint32_t size);
