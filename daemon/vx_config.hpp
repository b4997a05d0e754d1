#pragma once
// The configuration last received from the configuration daemon, and every
// question the process asks about it. Endpoints are named by the key form of
// their tag (lower case, '_' removed); per-endpoint getters answer with the
// section's value when the section sets the field, else the global value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "vexad_config.pb.h"

namespace kz { enum VirusType : int; }

class vx_config_t {
public:
    typedef boost::asio::local::stream_protocol::endpoint local_endpoint_t;
    typedef boost::asio::ip::tcp::endpoint tcp_endpoint_t;

    // The longest local socket path the platform's address can hold.
    static const std::size_t max_local_path;

    vx_config_t();

    // Replaces the whole content; never fails on content.
    void set(const kz::VexadConfig& new_config);

    std::set<std::string> tags() const;
    bool detects(const std::string& tag, kz::VirusType type) const;

    uint32_t read_timeout(const std::string& tag) const;
    uint32_t stream_max_length(const std::string& tag) const;
    uint32_t scan_timeout(const std::string& tag) const;
    bool heuristic_analysis(const std::string& tag) const;
    uint32_t packer_max_level(const std::string& tag) const;
    uint32_t archive_max_level(const std::string& tag) const;
    uint32_t mail_max_level(const std::string& tag) const;
    uint32_t container_max_level(const std::string& tag) const;
    uint32_t max_compression_ratio(const std::string& tag) const;

    // Append the endpoint's listening socket when it is of that protocol.
    // Throw boost::system::system_error for a path empty, holding a NUL or
    // too long, an address that is not numeric, or a port above 65535.
    void local_endpoints(const std::string& tag, std::vector<local_endpoint_t>& out) const;
    void tcp_endpoints(const std::string& tag, std::vector<tcp_endpoint_t>& out) const;

private:
    const kz::VexadEndpointConfig* find(const std::string& tag) const;

    template <typename T>
    T pick(const std::string& tag, bool (kz::VexadEndpointConfig::*has)() const,
           T (kz::VexadEndpointConfig::*local)() const, T (kz::VexadConfig::*global)() const) const;

    kz::VexadConfig config;
    std::map<std::string, kz::VexadEndpointConfig> endpoints;
    std::set<std::pair<std::string, int>> disabled;
};
