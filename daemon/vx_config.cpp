#include "daemon/vx_config.hpp"

#include <sys/un.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "framework/qx_lex_name.hpp"

#include "scan_report.pb.h"

// Derived from the platform's address, one byte kept for the NUL.
const std::size_t vx_config_t::max_local_path = sizeof(sockaddr_un::sun_path) - 1;

namespace {

typedef bool (kz::VexadEndpointConfig::*switch_t)() const;

// A section's detection switches and the threat type each one governs.
// Known viruses and their modifications are always reported.
const struct {
    switch_t value;
    kz::VirusType type;
} detect_switches[] = {
    {&kz::VexadEndpointConfig::detect_suspicious, kz::SE_UNKNOWN_VIRUS},
    {&kz::VexadEndpointConfig::detect_adware, kz::SE_ADWARE},
    {&kz::VexadEndpointConfig::detect_dialers, kz::SE_DIALER},
    {&kz::VexadEndpointConfig::detect_jokes, kz::SE_JOKE},
    {&kz::VexadEndpointConfig::detect_riskware, kz::SE_RISKWARE},
    {&kz::VexadEndpointConfig::detect_hacktools, kz::SE_HACKTOOL},
};

} // namespace

vx_config_t::vx_config_t()
{
}

void vx_config_t::set(const kz::VexadConfig& new_config)
{
    config = new_config;
    endpoints.clear();
    disabled.clear();
    for (const kz::VexadEndpointConfig& section : config.endpoint().item()) {
        if (!section.has_vexad_socket())
            continue;
        const std::string key = qx_lex_key(section.tag());
        endpoints[key] = section;
        // A type switched off by an earlier section of the same key stays off.
        for (const auto& s : detect_switches)
            if (!(section.*s.value)())
                disabled.insert(std::make_pair(key, static_cast<int>(s.type)));
    }
}

std::set<std::string> vx_config_t::tags() const
{
    std::set<std::string> result;
    for (const auto& entry : endpoints)
        result.insert(entry.first);
    return result;
}

bool vx_config_t::detects(const std::string& tag, kz::VirusType type) const
{
    return disabled.count(std::make_pair(tag, static_cast<int>(type))) == 0;
}

const kz::VexadEndpointConfig* vx_config_t::find(const std::string& tag) const
{
    auto it = endpoints.find(tag);
    return it == endpoints.end() ? nullptr : &it->second;
}

template <typename T>
T vx_config_t::pick(const std::string& tag, bool (kz::VexadEndpointConfig::*has)() const,
                    T (kz::VexadEndpointConfig::*local)() const,
                    T (kz::VexadConfig::*global)() const) const
{
    // The has-bit decides: a section's explicit 0 is a value.
    const kz::VexadEndpointConfig* section = find(tag);
    if (section && (section->*has)())
        return (section->*local)();
    return (config.*global)();
}

#define VX_CONFIG_GETTER(TYPE, NAME)                                                           \
    TYPE vx_config_t::NAME(const std::string& tag) const                                       \
    {                                                                                          \
        return pick<TYPE>(tag, &kz::VexadEndpointConfig::has_##NAME,                           \
                          &kz::VexadEndpointConfig::NAME, &kz::VexadConfig::NAME);             \
    }

VX_CONFIG_GETTER(uint32_t, read_timeout)
VX_CONFIG_GETTER(uint32_t, stream_max_length)
VX_CONFIG_GETTER(uint32_t, scan_timeout)
VX_CONFIG_GETTER(bool, heuristic_analysis)
VX_CONFIG_GETTER(uint32_t, packer_max_level)
VX_CONFIG_GETTER(uint32_t, archive_max_level)
VX_CONFIG_GETTER(uint32_t, mail_max_level)
VX_CONFIG_GETTER(uint32_t, container_max_level)
VX_CONFIG_GETTER(uint32_t, max_compression_ratio)

#undef VX_CONFIG_GETTER

void vx_config_t::local_endpoints(const std::string& tag, std::vector<local_endpoint_t>& out) const
{
    const kz::VexadEndpointConfig* section = find(tag);
    if (!section || !section->vexad_socket().has_local())
        return;
    const std::string& path = section->vexad_socket().local();
    // Linux would take an empty path as an abstract address that no client
    // can name, and a NUL would cut the path short: refuse both, as a
    // system with path names only does at bind.
    if (path.empty() || path.find('\0') != std::string::npos)
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
    if (path.size() > max_local_path)
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::filename_too_long));
    out.push_back(local_endpoint_t(path));
}

void vx_config_t::tcp_endpoints(const std::string& tag, std::vector<tcp_endpoint_t>& out) const
{
    const kz::VexadEndpointConfig* section = find(tag);
    if (!section || !section->vexad_socket().has_ip())
        return;
    const kz::IPSocket& ip = section->vexad_socket().ip();
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address_v6(ip.address(), ec);
    if (ec) {
        ec.clear();
        address = boost::asio::ip::make_address_v4(ip.address(), ec);
    }
    if (ec)
        throw boost::system::system_error(ec);
    // The field is 32 bits wide; a port beyond 16 bits is a configuration
    // error, not a silent listen on its low bits.
    if (ip.port() > 65535)
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
            "port " + std::to_string(ip.port()));
    out.push_back(tcp_endpoint_t(address, static_cast<unsigned short>(ip.port())));
}
