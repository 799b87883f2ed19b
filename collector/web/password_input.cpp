/*
 * Reads a new password for --add-user: one line when standard input is a pipe or file, or typed
 * twice with echo off at a terminal. NoEcho turns echo off in its constructor and restores the
 * saved mode in its destructor, so the terminal is restored on every way out of the block. Either
 * way the password must reach 8 characters.
 */
#include "web/password_input.h"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace collector::web {
namespace {

bool stdinIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

// Turns the terminal's echo off while it lives.
class NoEcho {
public:
    NoEcho() {
#ifdef _WIN32
        handle_ = GetStdHandle(STD_INPUT_HANDLE);
        if (GetConsoleMode(handle_, &mode_)) {
            // Only the echo bit is cleared; the other console mode bits stay as saved.
            SetConsoleMode(handle_, mode_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
            set_ = true;
        }
#else
        if (tcgetattr(STDIN_FILENO, &old_) == 0) {
            termios quiet = old_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH drops input typed before the change, so earlier keystrokes are not taken
            // as the password; set_ records success so the destructor restores only what was
            // changed.
            set_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
#endif
    }
    ~NoEcho() {
#ifdef _WIN32
        if (set_) SetConsoleMode(handle_, mode_);
#else
        if (set_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_);
#endif
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
#ifdef _WIN32
    HANDLE handle_ = nullptr;
    DWORD mode_ = 0;
#else
    termios old_{};
#endif
    bool set_ = false;
};

bool readLine(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return true;
}

}  // namespace

bool readNewPassword(std::string& password, std::string& why) {
    if (!stdinIsTerminal()) {
        if (!readLine(password) || password.empty()) {
            why = "no password on standard input";
            return false;
        }
    } else {
        std::string again;
        {
            NoEcho quiet;
            std::fprintf(stderr, "Password: ");
            std::fflush(stderr);
            const bool first = readLine(password);
            std::fprintf(stderr, "\nThe same again: ");
            std::fflush(stderr);
            // The second line is read only if the first was.
            const bool second = first && readLine(again);
            std::fprintf(stderr, "\n");
            if (!second || password.empty()) {
                why = "no password given";
                return false;
            }
        }
        // Compared after the block has ended, with echo already back on.
        if (password != again) {
            why = "the two passwords differ";
            return false;
        }
    }
    // size counts bytes, so the limit of 8 is in bytes of the input's encoding, not in characters.
    if (password.size() < 8) {
        why = "the password is shorter than 8 characters";
        return false;
    }
    return true;
}

}  // namespace collector::web
