// probe_links: the daemon's process (the real vx_inventory_t under the
// launcher) with the two checking-service links driven from standard input
// instead of client connections. Results go to standard output, one line
// each; the log goes where the configuration says.
//
// Commands, one line at a time; several separated by ';' run in one event
// handler, so nothing of the links runs between them:
//   gscan ID PATH | gcont ID PATH   scan / contscan (the link is created on
//                                   first use and asks for its socket)
//   gstop                           stop the file-checking link
//   zinit ID | zscan ID | zreset ID
//   zdata ID TEXT                   send TEXT (the rest of the command) as data
//   zstream ID LEN CHUNK            a producer: LEN pattern bytes read against
//                                   the credit, at most CHUNK at a time, then zscan
//   zacquire N | zrelease N | zcredit | zstop
//   echo TEXT                       prints TEXT (a point to wait for)
// Output:
//   CONFIG                          a configuration was applied
//   GREPORT ID <report>             a file-checking report (text format)
//   ZREPORT ID <report>             a network-data report
//   GERROR|ZERROR <value> <category> <message>
//   ACQUIRED N | CREDIT N | REPLENISHED | STREAMED ID LEN
// End of input ends the process with status 0. With VX_PROBE_UID set, the
// probe first drops to that user and group id (permission cases as root).
#include <cstdlib>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/lexical_cast.hpp>
#include <google/protobuf/text_format.h>

#include "daemon/vx_gurdek_connection.hpp"
#include "daemon/vx_inventory.hpp"
#include "daemon/vx_pelind_tie.hpp"
#include "daemon/vx_process.hpp"
#include "daemon/vx_zomrit_connection.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"

#include "scan_report.pb.h"

namespace {

const std::string probe_tag = "probe";

// Each output line also goes to the log, so that tests can see it among the
// links' own lines.
void print(const std::string& line)
{
    std::cout << line << std::endl;
    QX_LOG_INFO("probe: " << line);
}

std::string report_text(const kz::ScanReport& report)
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetUseUtf8StringEscaping(false);
    std::string text;
    printer.PrintToString(report, &text);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string error_text(const boost::system::error_code& ec)
{
    std::ostringstream text;
    text << ec.value() << " " << ec.category().name() << " " << ec.message();
    return text.str();
}

class probe_t : public std::enable_shared_from_this<probe_t> {
public:
    explicit probe_t(vx_inventory_t* owner) : owner(owner), input(owner->get_io_service(), ::dup(0)) {}

    void start()
    {
        config_connection = owner->get_pelind_tie()->config_signal.connect(
            [](const kz::VexadConfig&) { print("CONFIG"); });
        read_line();
    }

private:
    struct stream_t {
        unsigned id;
        std::size_t length;
        std::size_t chunk;
        std::size_t sent = 0;
    };

    void read_line()
    {
        auto self = shared_from_this();
        boost::asio::async_read_until(input, buffer, '\n',
                                      [self](const boost::system::error_code& ec, std::size_t) {
                                          self->handle_read_line(ec);
                                      });
    }

public:
    // Stops both links and drops every slot that holds this probe.
    void close()
    {
        boost::system::error_code ignored;
        input.close(ignored);
        if (gurdek)
            gurdek->stop();
        if (zomrit) {
            zomrit->stop();
            zomrit->window_replenished.disconnect_all_slots();
        }
        gurdek.reset();
        zomrit.reset();
        config_connection.disconnect();
    }

private:
    void handle_read_line(const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec) {
            close();
            throw kz::EC_OK;
        }
        std::istream in(&buffer);
        std::string line;
        std::getline(in, line);
        std::istringstream commands(line);
        std::string command;
        while (std::getline(commands, command, ';'))
            run(command);
        read_line();
    }

    std::shared_ptr<vx_gurdek_connection_t> gurdek_link()
    {
        if (!gurdek) {
            gurdek = vx_gurdek_connection_t::create(owner, probe_tag);
            gurdek->error_signal.connect(
                [](const boost::system::error_code& ec) { print("GERROR " + error_text(ec)); });
            gurdek->request_socket();
        }
        return gurdek;
    }

    std::shared_ptr<vx_zomrit_connection_t> zomrit_link()
    {
        if (!zomrit) {
            zomrit = vx_zomrit_connection_t::create(owner, probe_tag);
            zomrit->error_signal.connect(
                [](const boost::system::error_code& ec) { print("ZERROR " + error_text(ec)); });
            zomrit->window_replenished.connect([]() { print("REPLENISHED"); });
            zomrit->request_socket();
        }
        return zomrit;
    }

    static vx_scan_callback_t reporter(const std::string& prefix)
    {
        return [prefix](unsigned id, const kz::ScanReport& report) {
            print(prefix + " " + std::to_string(id) + " " + report_text(report));
        };
    }

    void run(const std::string& command)
    {
        std::istringstream words(command);
        std::string word, rest;
        unsigned long id = 0, n = 0, chunk = 0;
        words >> word;
        if (word == "echo") {
            std::getline(words >> std::ws, rest);
            print(rest);
        } else if (word == "gscan" || word == "gcont") {
            words >> id;
            std::getline(words >> std::ws, rest);
            boost::asio::const_buffer path(rest.data(), rest.size());
            if (word == "gscan")
                gurdek_link()->scan(static_cast<unsigned>(id), path, reporter("GREPORT"));
            else
                gurdek_link()->contscan(static_cast<unsigned>(id), path, reporter("GREPORT"));
        } else if (word == "gstop") {
            gurdek_link()->stop();
        } else if (word == "zinit") {
            words >> id;
            zomrit_link()->init_job(static_cast<unsigned>(id), reporter("ZREPORT"));
        } else if (word == "zdata") {
            words >> id;
            std::getline(words >> std::ws, rest);
            zomrit_link()->send_data(static_cast<unsigned>(id), boost::asio::buffer(rest));
        } else if (word == "zscan") {
            words >> id;
            zomrit_link()->scan_job(static_cast<unsigned>(id));
        } else if (word == "zreset") {
            words >> id;
            zomrit_link()->reset_job(static_cast<unsigned>(id));
        } else if (word == "zstream") {
            words >> id >> n >> chunk;
            zomrit_link()->init_job(static_cast<unsigned>(id), reporter("ZREPORT"));
            produce(std::make_shared<stream_t>(stream_t{static_cast<unsigned>(id), n, chunk ? chunk : 1}));
        } else if (word == "zacquire") {
            words >> n;
            print("ACQUIRED " + std::to_string(zomrit_link()->acquire_window(n)));
        } else if (word == "zrelease") {
            words >> n;
            zomrit_link()->release_window(n);
        } else if (word == "zcredit") {
            print("CREDIT " + std::to_string(zomrit_link()->credit()));
        } else if (word == "zstop") {
            zomrit_link()->stop();
        } else if (!word.empty()) {
            print("UNKNOWN " + word);
        }
    }

    // Reads a stream's bytes the way the front end's producers do: take
    // credit, "read" at most that much, give the credit back, send.
    void produce(const std::shared_ptr<stream_t>& stream)
    {
        std::shared_ptr<vx_zomrit_connection_t> link = zomrit_link();
        while (stream->sent < stream->length) {
            std::size_t want = std::min(stream->chunk, stream->length - stream->sent);
            std::size_t granted = link->acquire_window(want);
            if (granted == 0) {
                auto self = shared_from_this();
                auto waiting = std::make_shared<boost::signals2::connection>();
                *waiting = link->window_replenished.connect([self, stream, waiting]() {
                    waiting->disconnect();
                    boost::asio::post(self->owner->get_io_service(), [self, stream]() { self->produce(stream); });
                });
                return;
            }
            std::string bytes(granted, '\0');
            for (std::size_t i = 0; i < granted; ++i)
                bytes[i] = static_cast<char>((stream->sent + i) * 7 % 251);
            stream->sent += granted;
            link->release_window(granted);
            link->send_data(stream->id, boost::asio::buffer(bytes));
        }
        print("STREAMED " + std::to_string(stream->id) + " " + std::to_string(stream->length));
        link->scan_job(stream->id);
    }

    vx_inventory_t* owner;
    boost::asio::posix::stream_descriptor input;
    boost::asio::streambuf buffer;
    boost::signals2::scoped_connection config_connection;
    std::shared_ptr<vx_gurdek_connection_t> gurdek;
    std::shared_ptr<vx_zomrit_connection_t> zomrit;
};

} // namespace

int main()
{
    install_terminate_handler();
    install_protobuf_log_handler();
    std::optional<vx_inventory_t> inventory;
    std::shared_ptr<probe_t> probe;
    auto finish = [&]() {
        if (probe)
            probe->close();
        probe.reset();
        inventory.reset();
    };
    try {
        const char* monitor = std::getenv("COM_KYZOL_MONITOR");
        if (!monitor) {
            std::cerr << "probe_links: run me under vx-launcher\n";
            return 2;
        }
        if (const char* uid = std::getenv("VX_PROBE_UID")) {
            const unsigned id = boost::lexical_cast<unsigned>(std::string(uid));
            if (::setgid(id) != 0 || ::setuid(id) != 0) {
                std::cerr << "probe_links: cannot drop privileges\n";
                return 2;
            }
        }
        inventory.emplace(boost::lexical_cast<int>(std::string(monitor)));
        probe = std::make_shared<probe_t>(&*inventory);
        probe->start();
        inventory->get_pelind_tie()->request_config();
        std::signal(SIGPIPE, SIG_IGN);
        inventory->get_io_service().run();
        finish();
        exit_with_status(kz::EC_OK);
    } catch (kz::ErrorCode code) {
        finish();
        exit_with_status(code);
    } catch (const std::exception& e) {
        finish();
        QX_LOG_ERROR(qx_exception_text(e));
        exit_with_status(qx_proto_error_of(e));
    }
}
