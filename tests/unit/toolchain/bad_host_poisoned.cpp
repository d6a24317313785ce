// A firmware source that writes to the host's standard output: the host-test prelude must stop
// it at compile time.
int bad_host_poisoned(int v) { return printf("%d\n", v); }
