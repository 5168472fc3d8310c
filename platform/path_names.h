// Windows' rules for the names of files and folders, for paths that come from outside (a server's
// update list, a package's archive paths) and must name one plain file on Windows and POSIX alike.
// One element of a path is checked at a time; callers split paths by their own rules.
#pragma once

#include <string_view>

namespace platform {

// True for a name that Windows opens as a device instead of a file: CON, PRN, AUX, NUL, CLOCK$,
// COM1-COM9 and LPT1-LPT9, in any letter case, alone or followed by spaces or an extension
// ("con.txt", "Nul .log", "aux.tar.gz"). "COM0", "LPT10" and "CONX" are ordinary names.
[[nodiscard]] bool IsReservedDeviceName(std::string_view name);
[[nodiscard]] bool IsReservedDeviceName(std::u16string_view name);

// True for a character that Windows refuses in a name: control characters 0 to 31 and
// < > : " / \ | ? *.
[[nodiscard]] bool IsForbiddenNameCharacter(char32_t c);

// True when `name` is one plain file or folder name on Windows and POSIX alike: not empty, no
// forbidden character, no '.' or ' ' at its end (Windows drops them, so "a." would name "a"; this
// refuses "." and ".." too) and no reserved device name. Text from 0x80 up passes as it is: the
// byte form takes UTF-8 bytes, the UTF-16 form code units.
[[nodiscard]] bool IsPortableFileName(std::string_view name);
[[nodiscard]] bool IsPortableFileName(std::u16string_view name);

}  // namespace platform
