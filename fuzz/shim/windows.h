// The few Windows names that the request code uses, for its native fuzz
// build only: request.cpp and the headers it includes.
#pragma once

#include <stddef.h>
#include <string.h>

typedef unsigned short WORD;
typedef unsigned int DWORD;
// 32 bits here, 16 on Windows: the request code stores only byte values in it.
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

#define EVENTLOG_INFORMATION_TYPE 0x0004

#define ZeroMemory(p, n) memset((p), 0, (n))

static inline void* SecureZeroMemory(void* p, size_t n)
{
    explicit_bzero(p, n);
    return p;
}
