#pragma once
// An exception that carries a Boost.System error code, and the text of any
// exception as logs and replies show it.
#include <exception>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

class qx_exception_t : public std::runtime_error {
public:
    qx_exception_t(const boost::system::error_code& code, const std::string& text);
    ~qx_exception_t() override;

    const boost::system::error_code& code() const noexcept { return code_; }

private:
    boost::system::error_code code_;
};

// what() with a leading "boost::" and the namespace names after it removed
// ("boost::asio::connect: x" reads "connect: x"); a directory iterator's
// construction error reads "opendir: ..."; "Not enough memory" for exactly
// std::bad_alloc. The result points into what(), to a static text, or (for
// the opendir case) to a string of the calling thread that stays valid until
// that thread's next such call.
const char* qx_exception_text(const std::exception& e);

// The same for a thrown std::exception; a thrown kz::ErrorCode reads
// "ErrorCode: " and its display text, anything else "Unexpected exception".
// An empty pointer holds no exception and gives the empty text.
std::string qx_exception_text(const std::exception_ptr& p);
