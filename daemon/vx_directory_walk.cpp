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
    if (level.dir)
        return read_name(level);
    if (level.next < level.names.size())
        return visit_next(level);
    stack.pop_back();
    return stack.empty() ? STEP_END : STEP_NONE;
}

vx_directory_walk_t::step_t vx_directory_walk_t::read_name(level_t& level)
{
    errno = 0;
    const dirent* entry = ::readdir(level.dir.get());
    if (entry) {
        const char* name = entry->d_name;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
            level.names.append(name, std::strlen(name) + 1);
        return STEP_NONE;
    }
    const int err = errno;
    level.dir.reset();
    if (err) {
        // The names read so far are walked; the rest of the listing is lost.
        path.resize(level.path_size);
        skip_directory(boost::system::error_code(err, boost::system::system_category()), stack.size() == 1);
        if (resource_error)
            return STEP_END;
    }
    return STEP_NONE;
}

vx_directory_walk_t::step_t vx_directory_walk_t::visit_next(level_t& level)
{
    const char* name = level.names.data() + level.next;
    const std::size_t length = std::strlen(name);
    level.next += length + 1;
    const bool top = stack.size() == 1;
    path.resize(level.path_size);
    if (path.empty() || path.back() != '/')
        path += '/';
    path.append(name, length);
    if (level.next == level.names.size()) {
        // Nothing more to visit here: the names need no room below.
        std::string().swap(level.names);
        level.next = 0;
    }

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
        // Present but not readable (a directory listed, not searchable):
        // skipped like an unreadable directory, not as a non-regular file.
        QX_LOG_WARNING("Skipped file: " << quoted(path) << ": " << ec.message());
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
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        skip_directory(last_error(), stack.empty());
        return;
    }
    stack.push_back(level_t{path.size(), std::unique_ptr<DIR, closer_t>(dir), std::string(), 0});
}

void vx_directory_walk_t::skip_directory(const boost::system::error_code& ec, bool top)
{
    if (is_shortage(ec)) {
        stop_short("dir", ec);
        return;
    }
    QX_LOG_WARNING("Skipped dir: " << quoted(path) << ": " << ec.message());
    note_top_error(ec, top);
}

void vx_directory_walk_t::stop_short(const char* what, const boost::system::error_code& ec)
{
    // Not the tree's doing: the walk ends rather than skip a subtree that
    // may hold what it looks for.
    resource_error = ec;
    QX_LOG_ERROR("Walk stopped at " << what << ": " << quoted(path) << ": " << ec.message());
    stack.clear();
}

void vx_directory_walk_t::note_top_error(const boost::system::error_code& ec, bool top)
{
    if (top && !first_top_error)
        first_top_error = ec;
}
