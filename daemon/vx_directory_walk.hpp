#pragma once
// A depth-first walk of one directory tree, one small step at a time, so that
// its owner can spread it over many turns of the event loop.
//
// It holds at most one open directory whatever the depth: a directory's
// names are read whole, the directory is closed, and the names wait on the
// walk's stack while the walk goes down. Entries are visited in the order
// the system lists them, each subdirectory at once where it is met, as a
// walk that kept every directory open would. Symbolic links are followed;
// a directory reached a second time is not walked again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>

#include <boost/system/error_code.hpp>

class vx_directory_walk_t {
public:
    enum step_t {
        // Nothing to report; step again.
        STEP_NONE,
        // A regular file: file() names it until the next step.
        STEP_FILE,
        // The walk is over (done, or cut short by shortage()).
        STEP_END,
    };

    // `top` is a directory; `top_id` its device and inode.
    vx_directory_walk_t(const std::string& top, std::pair<uint64_t, uint64_t> top_id);

    vx_directory_walk_t(const vx_directory_walk_t&) = delete;
    vx_directory_walk_t& operator=(const vx_directory_walk_t&) = delete;

    // One name read, or one entry visited, or one directory left.
    step_t step();
    const std::string& file() const { return path; }
    // The first failure of the top directory itself (opening or listing
    // it, or the status of one of its entries); failures below it are only
    // logged, and their subtrees skipped.
    const boost::system::error_code& top_error() const { return first_top_error; }
    // A shortage of the daemon's own (descriptors, memory) that ended the
    // walk: what is left of the tree was not seen, so the walk has no
    // verdict of its own.
    const boost::system::error_code& shortage() const { return resource_error; }

    // Whether an error is the daemon's own shortage rather than the tree's.
    static bool is_shortage(const boost::system::error_code& ec);

private:
    struct closer_t {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };

    // One directory on the walk: its path is the first path_size bytes of
    // `path` while the walk is below it.
    struct level_t {
        std::size_t path_size;
        // Open only while its names are read.
        std::unique_ptr<DIR, closer_t> dir;
        // The names, each ended by a NUL, and where the next one starts.
        std::string names;
        std::size_t next;
    };

    step_t read_name(level_t& level);
    step_t visit_next(level_t& level);
    // Opens `path` as a new level, or logs why it cannot be walked.
    void enter();
    // Logs a directory that cannot be walked; a shortage ends the walk.
    void skip_directory(const boost::system::error_code& ec, bool top);
    // Ends the walk on a shortage met at `path`, a "dir" or a "file".
    void stop_short(const char* what, const boost::system::error_code& ec);
    void note_top_error(const boost::system::error_code& ec, bool top);

    std::vector<level_t> stack;
    // The directory or entry at hand: every level's path is a prefix of it.
    std::string path;
    // Device and inode of every directory entered.
    std::set<std::pair<uint64_t, uint64_t>> visited;
    boost::system::error_code first_top_error;
    boost::system::error_code resource_error;
};
