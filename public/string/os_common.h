#ifndef VORN_OS_COMMON_H
#define VORN_OS_COMMON_H

// A socket descriptor; -1 means no socket.
using SOCKET = int;

#endif
