// What the firmware image adds to its parts: the kernel's executable name, shown for its tasks.
extern "C" const char ImageExecutableName[] = "kernel";
