// The bare echo the PING round trip is measured against: reads a line from
// standard input and writes it back with WriteFile and FlushFileBuffers, until
// the input ends. Windows only; run under Wine by ping_vs_echo.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

int main() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    static char buf[65536];
    DWORD have = 0;
    for (;;) {
        char* lf = static_cast<char*>(std::memchr(buf, '\n', have));
        if (lf == nullptr) {
            if (have == sizeof buf) have = 0; // an over-long line is dropped
            DWORD got = 0;
            if (!ReadFile(in, buf + have, static_cast<DWORD>(sizeof buf - have), &got, nullptr) ||
                got == 0)
                return 0;
            have += got;
            continue;
        }
        const DWORD len = static_cast<DWORD>(lf - buf + 1);
        DWORD written = 0;
        WriteFile(out, buf, len, &written, nullptr);
        FlushFileBuffers(out);
        std::memmove(buf, buf + len, have - len);
        have -= len;
    }
}
