#pragma once
// The process log: a facade of static operations and the abstract base of
// its sinks. Lines logged before the first sink is installed are held and
// replayed through the threshold in force when set() runs; at exit a static
// guard flushes what is still held to descriptor 2.
#include <cstddef>
#include <memory>
#include <sstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/thread/mutex.hpp>

namespace kz { class Log; enum LogLevel : int; }

class qx_log_t {
public:
    typedef int level_t;

    static const level_t debug = 0;
    static const level_t info = 1;
    static const level_t notice = 2;
    static const level_t warning = 3;
    static const level_t error = 4;

    virtual ~qx_log_t() {}
    virtual void open() = 0;
    virtual void write(int level, const std::string& text) = 0;
    virtual void write(const std::string& name, int n, const std::string& text) = 0;
    virtual void write_no_memory() = 0;

    static void log(int level, const std::string& text);
    static void log(const std::string& name, int n, const std::string& text);
    static void log_no_memory();
    static void set(const std::shared_ptr<qx_log_t>& sink);
    static bool is_set();
    static std::shared_ptr<qx_log_t> create(const kz::Log& log);
    static std::shared_ptr<qx_log_t> create_console();
    static int level_of(kz::LogLevel level);
    static const char* level_name(int level);
    static int parse_level(const char* name);

    // Where log() sends a line.
    enum state_t {
        buffering = 0,  // no sink yet: held in pending_
        installed = 1,  // the installed sink
        exiting = 2     // after the exit guard: descriptor 2, filtered
    };

    // Flushes what is still held when the process exits.
    class log_static_guard_t {
    public:
        ~log_static_guard_t();
    };

    // The threshold: a line of level L is emitted when L >= level_.
    static int level_;
    static boost::mutex mutex_;
    static std::vector<std::pair<level_t, std::string> > pending_;
    static std::shared_ptr<qx_log_t> sink_;
    static state_t state_;
    static log_static_guard_t guard_;

protected:
    // Writes one finished line with a single write under mutex_, so that
    // lines of the console and file sinks never interleave.
    static void write_line(int fd, const std::string& line);
    // The second line form's "name-n".
    static std::string name_number(const std::string& name, int n);
    // The pieces and a newline, in one allocation.
    static std::string line_of(std::initializer_list<std::string_view> pieces);
};

int qx_write_all(int fd, const void* data, std::size_t size);
int qx_write_all(int fd, const std::string& text);
void qx_write_no_memory(int fd);

// The one call-site idiom: the level is tested before any text is built, so
// a suppressed line costs one comparison. An allocation failure while
// building the text is reported without allocating.
#define QX_LOG(LEVEL, STREAM_EXPR)                                                  \
    do {                                                                            \
        if (qx_log_t::level_ <= (LEVEL)) {                                          \
            try {                                                                   \
                std::ostringstream qx_log_stream_;                                  \
                qx_log_stream_.exceptions(std::ios::badbit | std::ios::failbit);    \
                qx_log_stream_ << STREAM_EXPR;                                      \
                qx_log_t::log((LEVEL), qx_log_stream_.str());                       \
            } catch (const std::bad_alloc&) {                                       \
                qx_log_t::log_no_memory();                                          \
            }                                                                       \
        }                                                                           \
    } while (0)

#define QX_LOG_DEBUG(STREAM_EXPR) QX_LOG(qx_log_t::debug, STREAM_EXPR)
#define QX_LOG_INFO(STREAM_EXPR) QX_LOG(qx_log_t::info, STREAM_EXPR)
#define QX_LOG_NOTICE(STREAM_EXPR) QX_LOG(qx_log_t::notice, STREAM_EXPR)
#define QX_LOG_WARNING(STREAM_EXPR) QX_LOG(qx_log_t::warning, STREAM_EXPR)
#define QX_LOG_ERROR(STREAM_EXPR) QX_LOG(qx_log_t::error, STREAM_EXPR)
