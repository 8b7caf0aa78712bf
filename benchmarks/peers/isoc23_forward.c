/* The three C library functions of glibc 2.38 that the prebuilt uWebSockets.js module calls,
 * for a C library that predates them (Debian 12 has glibc 2.36). Built as a shared library and
 * preloaded (LD_PRELOAD) into node next to the module copy whose GLIBC_2.38 need
 * weaken_version_need.py marked weak; install.sh does both.
 *
 * glibc 2.38 added the __isoc23_ names for the C23 behaviour of these functions, which differs
 * from the older one only in reading a "0b"/"0B" prefix as binary (strtol and strtoul with base
 * 0 or 2, and sscanf's integer conversions) and in sscanf's %b. Forwarding to the older
 * functions gives the same results for any text without such a prefix and any format without
 * %b; nothing the benchmark sends has either.
 *
 * Compiled as C11, where glibc's headers do not redirect strtol and friends to the __isoc23_
 * names themselves.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

long __isoc23_strtol(const char* text, char** end, int base);
unsigned long __isoc23_strtoul(const char* text, char** end, int base);
int __isoc23_sscanf(const char* text, const char* format, ...);

long __isoc23_strtol(const char* text, char** end, int base)
{
    return strtol(text, end, base);
}

unsigned long __isoc23_strtoul(const char* text, char** end, int base)
{
    return strtoul(text, end, base);
}

int __isoc23_sscanf(const char* text, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int converted = vsscanf(text, format, arguments);
    va_end(arguments);
    return converted;
}
