#pragma once
// A depth-first walk of one directory tree, one small step at a time, so that
// its owner can spread it over many turns of the event loop.
//
// What it holds follows the depth of the tree, never its size: names are read
// one by one while their directory is open (the system reads them in
// batches), and each entry is visited as it is read, a subdirectory at once
// where it is met. Only the deepest max_open_levels levels stay open; an
// older one is closed after noting where its listing stood, and reopened,
// checked to be the same directory and sought back there when the walk
// returns to it. Entries thus come in the order the system lists them, as a
// walk that kept every directory open would see them.
//
// Symbolic links are followed. A directory the walk is inside is not entered
// again (a cycle always leads back to one); a directory reached through a
// link is remembered, up to max_linked of them, so that links that rejoin are
// walked once.
//
// The tree may change while the walk waits between steps. A level that can no
// longer be read as the directory it was (gone, not a directory, another
// directory at its path, the same inode number made again) is left with what
// it still had to list unseen: the walk goes on with the rest, and
// unreached() denies the job its clean verdict.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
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
    // Directories reached through symbolic links that a walk remembers
    // (some 100 bytes each); a link to a directory past them is not
    // followed, and the job has no clean verdict.
    static const std::size_t max_linked = 4096;

    // What tells one directory from another for its whole life: device and
    // inode, and the birth time where the file system keeps one, since an
    // inode number is given again once its directory is gone.
    struct id_t {
        uint64_t dev = 0;
        uint64_t ino = 0;
        bool has_birth = false;
        int64_t birth_sec = 0;
        uint32_t birth_nsec = 0;

        bool same(const id_t& other) const
        {
            if (dev != other.dev || ino != other.ino)
                return false;
            return !has_birth || !other.has_birth ||
                   (birth_sec == other.birth_sec && birth_nsec == other.birth_nsec);
        }
        bool operator<(const id_t& other) const
        {
            return std::tie(dev, ino, has_birth, birth_sec, birth_nsec) <
                   std::tie(other.dev, other.ino, other.has_birth, other.birth_sec, other.birth_nsec);
        }
    };

    // The status of `name` (relative to `dir_fd`, or AT_FDCWD), links
    // followed: its mode and identity; false with errno set on failure.
    static bool status(int dir_fd, const char* name, unsigned& mode, id_t& id);

    // `top` is a directory.
    explicit vx_directory_walk_t(const std::string& top);

    vx_directory_walk_t(const vx_directory_walk_t&) = delete;
    vx_directory_walk_t& operator=(const vx_directory_walk_t&) = delete;

    // One name read and its entry visited, or one directory reopened or left.
    step_t step();
    // Before the first step after a wait: every open level's path must
    // still name the directory it holds, or that level and those below it
    // are left (see unreached()).
    void resume();
    const std::string& file() const { return path; }
    // The first failure of the top directory itself (opening or listing
    // it, or the status of one of its entries); failures below it are only
    // logged, and their subtrees skipped.
    const boost::system::error_code& top_error() const { return first_top_error; }
    // A shortage of the daemon's own (descriptors, memory) that ended the
    // walk: what is left of the tree was not seen, so the walk has no
    // verdict of its own.
    const boost::system::error_code& shortage() const { return resource_error; }
    // The first failure that left entries unseen: a path too long for the
    // system, a level that could not be read again as the same directory,
    // a listing that failed half way, a link past max_linked. The walk went
    // on, but a file it could not reach may be what it looks for.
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
        // Null while closed; `position` then tells where the listing stood,
        // and `next` names the entry found there.
        std::unique_ptr<DIR, closer_t> dir;
        long position;
        std::string next;
        // Closed with nothing left to list: it is not opened again.
        bool exhausted;
        // Entered through a symbolic link: it stands in `linked`.
        bool through_link;
        // Noted when it was opened: a reopened level must be the same.
        id_t id;
    };

    step_t read_entry(level_t& level);
    // Visits the entry that `path` names now; `type` is its listed type.
    step_t visit(bool top, unsigned char type);
    // Opens the level at the top of the stack again where it stood.
    step_t reopen(level_t& level);
    // Whether the reopened `dir`, sought to where `level` stood, lists
    // next what it listed there, or at least nothing the walk has not
    // seen was passed over (the entry noted there has gone, and a birth
    // time tells that the directory is the same).
    static bool resumes_where_it_stood(DIR* dir, const level_t& level);
    // Opens `path` as a new level, or logs why it cannot be walked.
    void enter(bool through_link);
    bool on_chain(const id_t& id) const;
    // Whether the entry at `path`, listed with `type`, is a symbolic link.
    bool is_link(unsigned char type) const;
    // `whole`: the level was listed to its end.
    void pop_level(bool whole);
    // Leaves the levels from `first` on, with what they still had to
    // list: `ec` tells why.
    void cut(std::size_t first, const boost::system::error_code& ec);
    // Keeps the open levels within max_open_levels before one more opens.
    void close_oldest_open();
    // Logs a directory that cannot be walked; a shortage ends the walk.
    // `unseen`: entries it still had were not seen.
    void skip_directory(const boost::system::error_code& ec, bool top, bool unseen);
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
    // A level's path while resume() checks it.
    std::string scratch;
    // Directories entered through symbolic links and walked, or being
    // walked: at most max_linked.
    std::set<id_t> linked;
    boost::system::error_code first_top_error;
    boost::system::error_code resource_error;
    boost::system::error_code unreached_error;
};
