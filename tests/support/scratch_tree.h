#pragma once

// Scratch folders for tests that judge who may change a file: made under /tmp with the modes
// and owners a test wants, removed with the object.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace guardtest {

/// A fresh folder under /tmp, removed with the object.
struct Scratch {
    std::filesystem::path path;
    Scratch() {
        char pattern[] = "/tmp/guard-test.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

/// A folder under /tmp, root's with mode 0755 when made by root, in which a test makes folders,
/// files and links with the modes and owners it wants; removed with the object. Giving things to
/// another owner needs root.
struct Tree {
    Scratch scratch;
    std::string root = scratch.path.string();

    Tree() { chmod(root.c_str(), 0755); }

    /// Makes the folder `path` (under the tree) with `mode` and `owner`; returns its whole path.
    std::string folder(const std::string& path, mode_t mode, uid_t owner = 0) const {
        const std::string full = root + "/" + path;
        std::filesystem::create_directory(full);
        own(full, mode, owner);
        return full;
    }
    /// Makes the file `path` holding `text` with `mode` and `owner`; returns its whole path.
    std::string file(const std::string& path, mode_t mode, uid_t owner = 0,
                     const std::string& text = "wall = no\n") const {
        const std::string full = root + "/" + path;
        std::ofstream(full) << text;
        own(full, mode, owner);
        return full;
    }
    /// Makes the symbolic link `path` to `target` (taken as it is), owned by `owner`.
    std::string link(const std::string& path, const std::string& target, uid_t owner = 0) const {
        const std::string full = root + "/" + path;
        symlink(target.c_str(), full.c_str());
        lchown(full.c_str(), owner, 0);
        return full;
    }

private:
    static void own(const std::string& path, mode_t mode, uid_t owner) {
        chmod(path.c_str(), mode);
        if (owner != geteuid()) {
            chown(path.c_str(), owner, 0);
        }
    }
};

}  // namespace guardtest
