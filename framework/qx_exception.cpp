/*
 * Turns exceptions into the short texts that logs and replies show. The overload for a stored
 * exception rethrows it to learn its type and passes a std::exception on to the other overload.
 * That one strips leading Boost namespaces by pointing further into what(); only a directory
 * iterator's error needs a new string, kept per thread.
 */
#include "framework/qx_exception.hpp"

#include <cstring>
#include <new>
#include <typeinfo>

#include <boost/xpressive/xpressive_static.hpp>

#include "error.pb.h"
#include "framework/qx_enum_text.hpp"

qx_exception_t::qx_exception_t(const boost::system::error_code& code, const std::string& text)
    : std::runtime_error(text), code_(code)
{
}

qx_exception_t::~qx_exception_t()
{
}

namespace {

// "boost::" and every whole group of a name and "::" after it, at the start.
// Built on first use; a build that throws is retried on the next call.
const boost::xpressive::cregex& boost_prefix_pattern()
{
    using namespace boost::xpressive;
    // In "boost::asio::connect: x" this matches the 13 characters of "boost::asio::"; a single
    // colon follows "connect", so the repeated group stops before it.
    static const cregex pattern = bos >> "boost::" >> *(+_w >> "::");
    return pattern;
}

const char directory_iterator_prefix[] = "boost::filesystem::directory_iterator::";
const char construct_step[] = "construct:";

// The calling thread's rewritten text of a directory iterator's error.
thread_local std::string opendir_text;

const char* fallback_text(const std::exception& e, const char* what)
{
    // typeid compares the exact type, so a class derived from std::bad_alloc keeps its own what().
    if (typeid(e) == typeid(std::bad_alloc))
        return "Not enough memory";
    return what;
}

} // namespace

const char* qx_exception_text(const std::exception& e)
{
    const char* what = e.what();
    try {
        boost::xpressive::cmatch match;
        if (boost::xpressive::regex_search(what, match, boost_prefix_pattern())) {
            const std::size_t prefix_length = static_cast<std::size_t>(match.length(0));
            const char* rest = what + prefix_length;
            // The length test comes first so that the comparison covers the whole prefix, not just
            // a shorter match such as "boost::filesystem::".
            if (prefix_length == sizeof directory_iterator_prefix - 1 &&
                std::strncmp(what, directory_iterator_prefix, prefix_length) == 0 &&
                std::strncmp(rest, construct_step, sizeof construct_step - 1) == 0) {
                std::string text = "opendir:";
                text += rest + (sizeof construct_step - 1);
                // The text is finished before the swap, so a failed allocation leaves the thread's
                // previous text intact.
                opendir_text.swap(text);
                return opendir_text.c_str();
            }
            return rest;
        }
    } catch (...) {
    }
    return fallback_text(e, what);
}

std::string qx_exception_text(const std::exception_ptr& p)
{
    if (!p)
        return std::string();
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return qx_exception_text(e);
    } catch (kz::ErrorCode code) {
        return "ErrorCode: " + qx_enum_text(code);
    } catch (...) {
    }
    return "Unexpected exception";
}
