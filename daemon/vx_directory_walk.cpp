#include "daemon/vx_directory_walk.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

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

} // namespace

const std::size_t vx_directory_walk_t::max_open_levels;

vx_directory_walk_t::vx_directory_walk_t(const std::string& top, std::pair<uint64_t, uint64_t> top_id) : path(top)
{
    visited.insert(top_id);
    enter();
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
    if (!level.dir)
        return reopen(level);
    return read_entry(level);
}

vx_directory_walk_t::step_t vx_directory_walk_t::read_entry(level_t& level)
{
    const bool top = stack.size() == 1;
    errno = 0;
    const dirent* entry = ::readdir(level.dir.get());
    if (!entry) {
        const int err = errno;
        path.resize(level.path_size);
        pop_level();
        // On a failure the entries read so far were walked; the rest of the
        // listing is lost.
        if (err)
            skip_directory(boost::system::error_code(err, boost::system::system_category()), top);
        return stack.empty() || resource_error ? STEP_END : STEP_NONE;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        return STEP_NONE;
    path.resize(level.path_size);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return visit(top);
}

vx_directory_walk_t::step_t vx_directory_walk_t::visit(bool top)
{
    // The status follows symbolic links.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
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
        note_unreached(ec);
        note_top_error(ec, top);
        return STEP_NONE;
    }
    if (S_ISDIR(st.st_mode)) {
        // A directory reached again, through a link, is not walked again:
        // links that rejoin would multiply the walk.
        if (!visited.emplace(st.st_dev, st.st_ino).second) {
            QX_LOG_DEBUG("Skipped directory cycle: " << quoted(path));
            return STEP_NONE;
        }
        enter();
        return resource_error ? STEP_END : STEP_NONE;
    }
    if (S_ISREG(st.st_mode))
        return STEP_FILE;
    QX_LOG_DEBUG("Skipped non-regular file: " << quoted(path));
    return STEP_NONE;
}

void vx_directory_walk_t::enter()
{
    close_oldest_open();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        skip_directory(last_error(), stack.empty());
        return;
    }
    stack.push_back(level_t{path.size(), std::unique_ptr<DIR, closer_t>(dir), 0, {0, 0}});
    ++open_levels;
}

void vx_directory_walk_t::close_oldest_open()
{
    if (open_levels < max_open_levels)
        return;
    level_t& oldest = stack[first_open];
    oldest.position = ::telldir(oldest.dir.get());
    // The open stream tells which directory it is, whatever its path
    // names by now.
    struct stat st;
    if (::fstat(::dirfd(oldest.dir.get()), &st) == 0)
        oldest.id = {st.st_dev, st.st_ino};
    oldest.dir.reset();
    --open_levels;
    ++first_open;
}

vx_directory_walk_t::step_t vx_directory_walk_t::reopen(level_t& level)
{
    // Every deeper level is gone: nothing else is open now.
    const bool top = stack.size() == 1;
    path.resize(level.path_size);
    std::unique_ptr<DIR, closer_t> dir(::opendir(path.c_str()));
    boost::system::error_code ec;
    struct stat st;
    if (!dir)
        ec = last_error();
    else if (::fstat(::dirfd(dir.get()), &st) != 0)
        ec = last_error();
    else if (std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino) != level.id)
        // Another directory now has its path: where the listing stood
        // means nothing there.
        ec = boost::system::error_code(ESTALE, boost::system::system_category());
    if (ec) {
        pop_level();
        // What the old directory still listed may now stand in the new
        // one, where the walk cannot go on: it was not seen.
        if (ec.value() == ESTALE && ec.category() == boost::system::system_category() && !unreached_error)
            unreached_error = ec;
        skip_directory(ec, top);
        return stack.empty() || resource_error ? STEP_END : STEP_NONE;
    }
    ::seekdir(dir.get(), level.position);
    level.dir = std::move(dir);
    ++open_levels;
    first_open = stack.size() - 1;
    return STEP_NONE;
}

void vx_directory_walk_t::pop_level()
{
    if (stack.back().dir)
        --open_levels;
    stack.pop_back();
    if (first_open > stack.size())
        first_open = stack.size();
}

void vx_directory_walk_t::skip_directory(const boost::system::error_code& ec, bool top)
{
    if (is_shortage(ec)) {
        stop_short("dir", ec);
        return;
    }
    QX_LOG_WARNING("Skipped dir: " << quoted(path) << ": " << ec.message());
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
    if (ec == boost::system::errc::filename_too_long && !unreached_error)
        unreached_error = ec;
}
