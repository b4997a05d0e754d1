#pragma once
// A depth-first walk of one directory tree, one small step at a time, so that
// its owner can spread it over many turns of the event loop.
//
// What it holds does not grow with the size of a directory: names are read
// one by one while their directory is open (the system reads them in
// batches), and each entry is visited as it is read, a subdirectory at once
// where it is met. Only the deepest max_open_levels levels stay open; an
// older one is closed after noting where its listing stood, and reopened,
// checked to be the same directory and sought back there when the walk
// returns to it. Entries thus come in the order the system lists them, as a
// walk that kept every directory open would see them. Symbolic links are
// followed; a directory reached a second time is not walked again.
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

    // Directories a walk keeps open at once, whatever its depth: many
    // walks share the daemon's descriptors.
    static const std::size_t max_open_levels = 4;

    // `top` is a directory; `top_id` its device and inode.
    vx_directory_walk_t(const std::string& top, std::pair<uint64_t, uint64_t> top_id);

    vx_directory_walk_t(const vx_directory_walk_t&) = delete;
    vx_directory_walk_t& operator=(const vx_directory_walk_t&) = delete;

    // One name read and its entry visited, or one directory reopened or left.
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
    // The first entry whose path is too long for the system, or the first
    // level replaced by another directory while closed: the walk went on,
    // but a file it could not reach may be what it looks for.
    const boost::system::error_code& unreached() const { return unreached_error; }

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
        // Null while closed; `position` then tells where the listing stood.
        std::unique_ptr<DIR, closer_t> dir;
        long position;
        // Device and inode, noted when it closes: a reopened level must be
        // the same directory.
        std::pair<uint64_t, uint64_t> id;
    };

    step_t read_entry(level_t& level);
    // Visits the entry that `path` names now.
    step_t visit(bool top);
    // Opens the level at the top of the stack again where it stood.
    step_t reopen(level_t& level);
    // Opens `path` as a new level, or logs why it cannot be walked.
    void enter();
    void pop_level();
    // Keeps the open levels within max_open_levels before one more opens.
    void close_oldest_open();
    // Logs a directory that cannot be walked; a shortage ends the walk.
    void skip_directory(const boost::system::error_code& ec, bool top);
    // Ends the walk on a shortage met at `path`, a "dir" or a "file".
    void stop_short(const char* what, const boost::system::error_code& ec);
    void note_top_error(const boost::system::error_code& ec, bool top);
    void note_unreached(const boost::system::error_code& ec);

    std::vector<level_t> stack;
    std::size_t open_levels = 0;
    // The oldest level that may still be open: those below it are closed.
    std::size_t first_open = 0;
    // The directory or entry at hand: every level's path is a prefix of it.
    std::string path;
    // Device and inode of every directory entered.
    std::set<std::pair<uint64_t, uint64_t>> visited;
    boost::system::error_code first_top_error;
    boost::system::error_code resource_error;
    boost::system::error_code unreached_error;
};
