// probe_daemon_terminate: installs the daemon's terminate handler, then ends
// through it as the first argument says:
//   none      std::terminate() with no exception in flight
//   runtime   an uncaught std::runtime_error("probe failure")
//   system    an uncaught system_error (EACCES, "open")
//   other     an uncaught int
//   noexcept  a std::logic_error leaving a noexcept function
//   badalloc  an uncaught std::bad_alloc
//   badarray  an uncaught std::bad_array_new_length (derived from bad_alloc)
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>

#include "daemon/vx_process.hpp"

namespace {

void thrower()
{
    throw std::logic_error("from noexcept");
}

void leave_noexcept() noexcept
{
    void (*volatile call)() = thrower;
    call();
}

} // namespace

int main(int argc, char** argv)
{
    install_terminate_handler();
    const std::string how = argc > 1 ? argv[1] : "none";
    if (how == "runtime")
        throw std::runtime_error("probe failure");
    if (how == "system")
        throw boost::system::system_error(
            boost::system::error_code(EACCES, boost::system::system_category()), "open");
    if (how == "other")
        throw 42;
    if (how == "noexcept")
        leave_noexcept();
    if (how == "badalloc")
        throw std::bad_alloc();
    if (how == "badarray")
        throw std::bad_array_new_length();
    std::terminate();
}
