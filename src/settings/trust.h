#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "result.h"

// What the guard reads its orders from, and the programs it runs, may be changed by root alone:
// whoever else could change them could run programs as the guard and power the machine off. A
// path is judged as it is written, one part after the other from /, never by where a link
// resolves to in a separate step: a link is as safe as the folder that holds it, and then what it
// leads to is judged the same way. What is used afterwards is the very file that was judged,
// through the descriptor the check opened, never a second lookup by name.

/// A file descriptor, closed with the object. Move-only.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    /// The descriptor; -1 when there is none.
    int get() const { return fd_; }
    /// Gives the descriptor up without closing it.
    int release();

private:
    int fd_ = -1;
};

/// Whose files are trusted: root's, and besides root's those of `alsoOwner` when one is given
/// (the tests' own user, so that they need not run as root).
struct Trust {
    std::optional<uid_t> alsoOwner;
};

/// What `path` names, opened with `flags` (O_PATH, O_RDONLY, ...; O_NOFOLLOW and O_CLOEXEC are
/// added), after checking as it is written that only root can change it: every folder from /
/// down belongs to root and no one else may write to it (a sticky folder such as /tmp excepted
/// above the end, where others cannot rename root's entries), every link is in such a folder (in
/// a sticky one it must be root's too), what each link leads to passes the same checks, and the
/// file itself, the one opened, belongs to root and no one else may write to it. A relative path
/// is taken from the working folder. The error names `path` and says what is wrong.
Result<OwnedFd> openTrusted(const std::string& path, int flags, const Trust& trust = {});

/// Nothing when only root can change what `path` names, as openTrusted judges it; otherwise the
/// error names the path and the reason.
std::optional<Error> checkTrusted(const std::string& path, const Trust& trust = {});

/// Nothing when only root can change what `path` names, as checkTrusted says; where nothing is
/// there yet (a hooks folder not made, a command not installed), whoever could make it could put
/// something there, so then the nearest folder above it that exists is checked. The error says
/// why not.
std::optional<Error> checkPlaceTrusted(const std::string& path, const Trust& trust = {});

/// The program `path`, opened with O_PATH to be run from the descriptor, after checking it as
/// openTrusted does and that it is a regular file that someone may execute. The error names the
/// path and says why not.
Result<OwnedFd> openTrustedProgram(const std::string& path, const Trust& trust = {});

/// Nothing when `path` is a program that openTrustedProgram accepts; otherwise why not.
std::optional<Error> checkProgramTrusted(const std::string& path, const Trust& trust = {});

/// The contents of the regular file `path`, at most 1 MiB, read through the descriptor that
/// openTrusted judged (so a link swapped meanwhile changes nothing, and a FIFO does not hold the
/// reader up). The error names the path and says what is wrong.
Result<std::string> readTrustedFile(const std::string& path, const Trust& trust = {});

/// Nothing when no one but root may read `path` (no read right for its group or others), else the
/// error names the path and its mode. For files that hold secrets.
std::optional<Error> checkPrivate(const std::string& path);
