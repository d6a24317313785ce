// A descriptor that lends another: reads, seeks and status go to the lender, and closing it
// leaves the lender open.  For the whole-file reader, whose zlib stream closes the descriptor
// it was given: a caller's file that cannot be duplicated (a host file) is lent instead.
#pragma once

// A new descriptor over the open descriptor d; -1 with errno when there is none to be had.
int BorrowDescriptor(int d);
