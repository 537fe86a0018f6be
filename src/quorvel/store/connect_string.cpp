#include "quorvel/store/connect_string.hpp"

#include <string.h>

#include "quorvel/store/db_error.hpp"

namespace quorvel::store {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string checked_port(std::string_view port, std::string_view host) {
    if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
        std::stoi(std::string(port)) > 65535)
        throw DbError(DbErrorKind::Interface,
                      "invalid port in SQL Server address '" + std::string(host) + "'");
    return std::string(port);
}

std::string in_braces(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('{');
    out.append(value);
    out.push_back('}');
    return out;
}

// A value with '}' that both parsers read up to the next ';' unbraced.
bool bare_ok(std::string_view value) {
    return value.find(';') == std::string_view::npos && value.front() != '{' && value.front() != ' ' &&
           value.back() != ' ';
}

}  // namespace

ServerAddress parse_host(std::string_view host) {
    if (host.find('\\') != std::string_view::npos) return {std::string(host), {}};
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close != std::string_view::npos) {
            std::string_view rest = host.substr(close + 1);
            std::string server(host.substr(1, close - 1));
            if (rest.empty()) return {server, "1433"};
            if (rest.front() == ':' || rest.front() == ',')
                return {server, checked_port(rest.substr(1), host)};
        }
        throw DbError(DbErrorKind::Interface, "invalid SQL Server address '" + std::string(host) + "'");
    }
    const std::size_t comma = host.rfind(',');
    if (comma != std::string_view::npos)
        return {std::string(host.substr(0, comma)), checked_port(host.substr(comma + 1), host)};
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        return {std::string(host.substr(0, colon)), checked_port(host.substr(colon + 1), host)};
    return {std::string(host), "1433"};
}

std::string braced(std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        throw DbError(DbErrorKind::Interface, "a connection setting contains a NUL character");
    // Two parsers read this string and disagree about braces: the driver manager ends a
    // braced value at the first '}', the driver at the first "};", and neither undoes "}}".
    // A value without '}' is braced (both agree); one with '}' but no ';' goes bare, which
    // both read up to the next ';'. Anything else could smuggle in an attribute of its own
    // (DRIVER= loads a library), so it is refused.
    if (value.find('}') == std::string_view::npos) return in_braces(value);
    if (!bare_ok(value))
        throw DbError(DbErrorKind::Interface,
                      "a connection setting that contains '}' cannot also contain ';', start with '{' "
                      "or start or end with a blank");
    return std::string(value);
}

std::string braced_password(std::string_view value) {
    if (value.find('}') == std::string_view::npos || bare_ok(value)) return braced(value);
    if (value.find('\0') != std::string_view::npos)
        throw DbError(DbErrorKind::Interface, "a connection setting contains a NUL character");
    // The password is the last attribute. Braced, the driver reads it up to "};" (the one that
    // closes it, when it holds none); the driver manager only up to its first '}', and then reads
    // on for attributes up to the next '=' (where a second DRIVER= would load a library). With
    // no '=' after that '}', the manager finds no attribute in the rest, and the driver the whole.
    if (value.find("};") != std::string_view::npos || value.find('=', value.find('}')) != std::string_view::npos)
        throw DbError(DbErrorKind::Interface,
                      "a password that contains '}' and also ';', a leading '{' or a blank at either end "
                      "cannot contain '};', nor '=' after its first '}'");
    return in_braces(value);
}

std::string connection_string(const ConnectParams& p, const std::string& servername) {
    const ServerAddress addr = parse_host(p.host);
    std::string s = "DRIVER=" + braced(p.driver);
    if (!servername.empty()) {
        s += ";SERVERNAME=" + braced(servername);
    } else {
        s += ";SERVER=" + braced(addr.server);
        if (!addr.port.empty()) s += ";PORT=" + addr.port;
    }
    s += std::string(";Encryption=") + encrypt_name(p.tls.encrypt);
    if (!p.tds_version.empty()) s += ";TDS_Version=" + braced(p.tds_version);
    s += ";DATABASE=" + braced(p.database);
    s += ";ClientCharset=UTF-8;APP=quorvel";
    s += ";UID=" + braced(p.user);
    // Room for the password up front, so no reallocation leaves a copy of it behind. It stays
    // the last attribute (see braced_password).
    std::string pwd = braced_password(p.password);
    s.reserve(s.size() + pwd.size() + 8);
    s += ";PWD=";
    s += pwd;
    s += ';';
    wipe(pwd);
    return s;
}

void wipe(std::string& s) noexcept {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

void wipe(std::u16string& s) noexcept {
    if (!s.empty()) explicit_bzero(s.data(), s.size() * sizeof(char16_t));
    s.clear();
}

}  // namespace quorvel::store
