#include "daemon/vx_directory_walk.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "framework/qx_log.hpp"
#include "framework/qx_log_text.hpp"

namespace {

// A path as the log shows it: in double quotes, with '&' before every '"'
// and '&' inside, and every control character as \xhh, so that no name can
// end a log line or forge another.
std::string quoted(const std::string& path)
{
    return "\"" + qx_log_text(path, true) + "\"";
}

boost::system::error_code last_error()
{
    return boost::system::error_code(errno, boost::system::system_category());
}

// Another directory stands where a level was.
boost::system::error_code replaced()
{
    return boost::system::error_code(ESTALE, boost::system::system_category());
}

} // namespace

const std::size_t vx_directory_walk_t::max_open_levels;
const std::size_t vx_directory_walk_t::max_linked;

bool vx_directory_walk_t::status(int dir_fd, const char* name, unsigned& mode, id_t& id)
{
    struct statx st;
    const int flags = name[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (::statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &st) != 0)
        return false;
    mode = st.stx_mode;
    id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.ino = st.stx_ino;
    // Without a birth time, device and inode are all there is.
    id.has_birth = (st.stx_mask & STATX_BTIME) != 0;
    id.birth_sec = id.has_birth ? st.stx_btime.tv_sec : 0;
    id.birth_nsec = id.has_birth ? st.stx_btime.tv_nsec : 0;
    return true;
}

vx_directory_walk_t::vx_directory_walk_t(const std::string& top) : path(top)
{
    enter(false);
}

bool vx_directory_walk_t::is_shortage(const boost::system::error_code& ec)
{
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::not_enough_memory;
}

vx_directory_walk_t::step_t vx_directory_walk_t::step()
{
    if (stack.empty())
        return STEP_END;
    level_t& level = stack.back();
    if (!level.dir) {
        if (level.exhausted) {
            pop_level(true);
            return stack.empty() ? STEP_END : STEP_NONE;
        }
        return reopen(level);
    }
    return read_entry(level);
}

void vx_directory_walk_t::resume()
{
    if (stack.empty())
        return;
    // The entry at hand is done: `path` is the deepest level's again.
    path.resize(stack.back().path_size);
    for (std::size_t i = first_open; i < stack.size(); ++i) {
        level_t& level = stack[i];
        unsigned mode = 0;
        id_t now;
        bool found;
        if (i == first_open) {
            scratch.assign(path, 0, level.path_size);
            found = status(AT_FDCWD, scratch.c_str(), mode, now);
        } else {
            // Below an open level that was found whole, its name there
            // says it: no walk down the whole path again.
            const level_t& parent = stack[i - 1];
            std::size_t from = parent.path_size;
            if (from == 0 || path[from - 1] != '/')
                ++from;
            scratch.assign(path, from, level.path_size - from);
            found = status(::dirfd(parent.dir.get()), scratch.c_str(), mode, now);
        }
        boost::system::error_code ec;
        if (!found)
            ec = last_error();
        else if (!S_ISDIR(mode))
            ec = boost::system::errc::make_error_code(boost::system::errc::not_a_directory);
        else if (!now.same(level.id))
            ec = replaced();
        if (ec) {
            path.resize(level.path_size);
            cut(i, ec);
            return;
        }
    }
}

vx_directory_walk_t::step_t vx_directory_walk_t::read_entry(level_t& level)
{
    const bool top = stack.size() == 1;
    errno = 0;
    const dirent* entry = ::readdir(level.dir.get());
    if (!entry) {
        const int err = errno;
        path.resize(level.path_size);
        pop_level(err == 0);
        // On a failure the entries read so far were walked; the rest of the
        // listing is lost.
        if (err)
            skip_directory(boost::system::error_code(err, boost::system::system_category()), top, true);
        return stack.empty() || resource_error ? STEP_END : STEP_NONE;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        return STEP_NONE;
    path.resize(level.path_size);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return visit(top, entry->d_type);
}

vx_directory_walk_t::step_t vx_directory_walk_t::visit(bool top, unsigned char type)
{
    unsigned mode = 0;
    id_t id;
    if (!status(AT_FDCWD, path.c_str(), mode, id)) {
        const boost::system::error_code ec = last_error();
        if (is_shortage(ec)) {
            stop_short("file", ec);
            return STEP_END;
        }
        if (ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::not_a_directory) {
            QX_LOG_DEBUG("Skipped non-regular file: " << quoted(path));
            return STEP_NONE;
        }
        // Present but not readable (a directory listed, not searchable, or
        // a path past the system's limit): skipped like an unreadable
        // directory, not as a non-regular file.
        QX_LOG_WARNING("Skipped file: " << quoted(path) << ": " << ec.message());
        if (ec == boost::system::errc::filename_too_long)
            note_unreached(ec);
        note_top_error(ec, top);
        return STEP_NONE;
    }
    if (S_ISDIR(mode)) {
        // A cycle leads back to a directory the walk is inside; links that
        // rejoin lead to one reached through a link before, and would
        // multiply the walk.
        const bool through_link = is_link(type);
        if (on_chain(id) || ((through_link || !linked.empty()) && linked.count(id) != 0)) {
            QX_LOG_DEBUG("Skipped directory cycle: " << quoted(path));
            return STEP_NONE;
        }
        if (through_link && linked.size() >= max_linked) {
            const boost::system::error_code ec =
                boost::system::errc::make_error_code(boost::system::errc::too_many_symbolic_link_levels);
            QX_LOG_WARNING("Skipped dir: " << quoted(path) << ": " << ec.message());
            note_unreached(ec);
            return STEP_NONE;
        }
        enter(through_link);
        return resource_error ? STEP_END : STEP_NONE;
    }
    if (S_ISREG(mode))
        return STEP_FILE;
    QX_LOG_DEBUG("Skipped non-regular file: " << quoted(path));
    return STEP_NONE;
}

bool vx_directory_walk_t::is_link(unsigned char type) const
{
    if (type != DT_UNKNOWN)
        return type == DT_LNK;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool vx_directory_walk_t::on_chain(const id_t& id) const
{
    for (const level_t& level : stack)
        if (level.id.same(id))
            return true;
    return false;
}

void vx_directory_walk_t::enter(bool through_link)
{
    close_oldest_open();
    std::unique_ptr<DIR, closer_t> dir(::opendir(path.c_str()));
    // The open stream tells which directory it is, whatever its path
    // names by the time the walk looks again.
    unsigned mode = 0;
    id_t id;
    if (!dir || !status(::dirfd(dir.get()), "", mode, id)) {
        skip_directory(last_error(), stack.empty(), false);
        return;
    }
    if (through_link)
        linked.insert(id);
    stack.push_back(level_t{path.size(), std::move(dir), 0, std::string(), false, through_link, id});
    ++open_levels;
}

void vx_directory_walk_t::close_oldest_open()
{
    if (open_levels < max_open_levels)
        return;
    level_t& oldest = stack[first_open];
    // Whether anything is left to list: a level that is done needs not be
    // found again, however the tree changes.
    for (;;) {
        const long at = ::telldir(oldest.dir.get());
        errno = 0;
        const dirent* entry = ::readdir(oldest.dir.get());
        if (!entry) {
            // A failed read is tried again on reopening.
            oldest.exhausted = errno == 0;
            oldest.position = at;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        oldest.position = at;
        oldest.next = name;
        break;
    }
    oldest.dir.reset();
    --open_levels;
    ++first_open;
}

vx_directory_walk_t::step_t vx_directory_walk_t::reopen(level_t& level)
{
    // Every deeper level is gone: nothing else is open now.
    path.resize(level.path_size);
    std::unique_ptr<DIR, closer_t> dir(::opendir(path.c_str()));
    boost::system::error_code ec;
    unsigned mode = 0;
    id_t now;
    if (!dir || !status(::dirfd(dir.get()), "", mode, now))
        ec = last_error();
    else if (!now.same(level.id))
        // Another directory now has its path, or the same inode number was
        // given again: where the listing stood means nothing there.
        ec = replaced();
    else if (!resumes_where_it_stood(dir.get(), level))
        // Some file systems tell a place in a listing by its rank: an entry
        // removed before it moves every later one, and a seek there would
        // pass over one the walk never saw.
        ec = replaced();
    if (ec) {
        cut(stack.size() - 1, ec);
        return stack.empty() || resource_error ? STEP_END : STEP_NONE;
    }
    ::seekdir(dir.get(), level.position);
    level.next.clear();
    level.next.shrink_to_fit();
    level.dir = std::move(dir);
    ++open_levels;
    first_open = stack.size() - 1;
    return STEP_NONE;
}

bool vx_directory_walk_t::resumes_where_it_stood(DIR* dir, const level_t& level)
{
    if (level.next.empty())
        return true;
    ::seekdir(dir, level.position);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (level.next == name)
            return true;
        break;
    }
    // Something else stands there. Had the entry gone, the place still
    // holds: where ranks move, a removed entry's place is its follower's.
    // Unless the file system keeps no birth time: then the directory may be
    // another made with the same inode number, without that entry.
    if (!level.id.has_birth)
        return false;
    struct stat st;
    return ::fstatat(::dirfd(dir), level.next.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

void vx_directory_walk_t::cut(std::size_t first, const boost::system::error_code& ec)
{
    const bool top = first == 0;
    // `path` names the first level left, for the log.
    while (stack.size() > first)
        pop_level(false);
    // Nor is a directory above, reached through a link, whose subtree was
    // not walked whole: met again once it is left, it is walked again.
    for (level_t& level : stack)
        if (level.through_link)
            linked.erase(level.id);
    skip_directory(ec, top, true);
}

void vx_directory_walk_t::pop_level(bool whole)
{
    level_t& level = stack.back();
    if (level.dir)
        --open_levels;
    // A directory whose walk was cut short is not one already walked: met
    // again, it is walked.
    if (level.through_link && !whole)
        linked.erase(level.id);
    stack.pop_back();
    if (first_open > stack.size())
        first_open = stack.size();
}

void vx_directory_walk_t::skip_directory(const boost::system::error_code& ec, bool top, bool unseen)
{
    if (is_shortage(ec)) {
        stop_short("dir", ec);
        return;
    }
    QX_LOG_WARNING("Skipped dir: " << quoted(path) << ": " << ec.message());
    if (unseen || ec == boost::system::errc::filename_too_long)
        note_unreached(ec);
    note_top_error(ec, top);
}

void vx_directory_walk_t::stop_short(const char* what, const boost::system::error_code& ec)
{
    // Not the tree's doing: the walk ends rather than skip a subtree that
    // may hold what it looks for.
    resource_error = ec;
    QX_LOG_ERROR("Walk stopped at " << what << ": " << quoted(path) << ": " << ec.message());
    stack.clear();
    open_levels = 0;
    first_open = 0;
}

void vx_directory_walk_t::note_top_error(const boost::system::error_code& ec, bool top)
{
    if (top && !first_top_error)
        first_top_error = ec;
}

void vx_directory_walk_t::note_unreached(const boost::system::error_code& ec)
{
    if (!unreached_error)
        unreached_error = ec;
}
