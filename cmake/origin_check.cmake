# ovela_check_origin(<name> <value>) stops the configuration with a clear
# message unless <value> is an absolute https origin: the scheme "https",
# a host (name, IPv4 address or bracketed IPv6 address), an optional port
# from 1 to 65535, and nothing else (no user, path, query or fragment, not
# even a trailing slash). The value is parsed with Boost.URL, the parser the
# host itself uses, by a small program built once per build folder.

set(_ovela_origin_check_source [=[
#include <boost/url/parse.hpp>
#include <cstdio>
#include <string>

namespace urls = boost::urls;

static int refuse(const char* why) {
  std::printf("%s", why);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return refuse("usage: check_origin <origin>");
  auto parsed = urls::parse_absolute_uri(argv[1]);
  if (!parsed) return refuse("it is not an absolute URL");
  const urls::url_view& u = *parsed;
  if (u.scheme() != "https") return refuse("its scheme is not https");
  if (!u.has_authority() || u.encoded_host().empty()) return refuse("it names no host");
  if (u.host_type() == urls::host_type::ipvfuture) return refuse("its host is not usable");
  if (u.encoded_host().find('%') != urls::pct_string_view::npos)
    return refuse("its host holds percent-escapes");
  if (u.has_userinfo()) return refuse("it carries user information");
  if (u.has_port()) {
    std::string port = u.port();
    if (port.empty() || port.size() > 5 || std::stoul(port) < 1 || std::stoul(port) > 65535)
      return refuse("its port is not a number from 1 to 65535");
  }
  if (!u.encoded_path().empty()) return refuse("it has a path (a trailing slash counts)");
  if (u.has_query()) return refuse("it has a query");
  if (u.has_fragment()) return refuse("it has a fragment");
  return 0;
}
]=])

function(ovela_check_origin name value)
  if(CMAKE_CROSSCOMPILING)
    return()  # the checker cannot run here; the build's own pattern check remains
  endif()
  string(MD5 version "${_ovela_origin_check_source}")
  set(dir "${CMAKE_BINARY_DIR}/ovela_origin_check")
  set(checker "${dir}/check_origin-${version}")
  if(NOT EXISTS "${checker}")
    file(WRITE "${dir}/check_origin.cpp" "${_ovela_origin_check_source}")
    try_compile(built "${dir}/build" "${dir}/check_origin.cpp"
      CXX_STANDARD 23
      CXX_STANDARD_REQUIRED ON
      LINK_LIBRARIES Boost::url
      OUTPUT_VARIABLE log
      COPY_FILE "${checker}")
    if(NOT built)
      message(FATAL_ERROR "Could not build the origin check against Boost.URL:\n${log}")
    endif()
  endif()
  execute_process(COMMAND "${checker}" "${value}"
    RESULT_VARIABLE status OUTPUT_VARIABLE why ERROR_VARIABLE why)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR
      "${name} must be an absolute https origin without a path, such as "
      "https://norvex.example or https://localhost:8443; \"${value}\" is not: ${why}")
  endif()
endfunction()
