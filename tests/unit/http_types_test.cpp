/*
 * Compares the reply heads that formatHead writes with those Beast's serializer gives for the same
 * reply, then checks what the kinds of body hand out. beastHead is the reference: the first test
 * runs both writers on the same input and compares whole strings, so a change in field order or
 * spacing fails too. The body tests go from a Reply's view of its bytes to StaticContent, which
 * keeps head and bytes behind a file descriptor.
 */
#include "server/http_types.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "temp_folder.h"
#endif

namespace ovela {
namespace {

// The head Beast's serializer writes for the same reply with the framing
// refusal set, as the server wrote it before it formatted heads itself.
std::string beastHead(unsigned version, const Reply& reply, std::size_t length, bool keepAlive) {
  http::response<http::empty_body> response{reply.status, version};
  for (const auto& field : reply.fields) response.insert(field.name_string(), field.value());
  // Comes after the reply's own fields, so that what a route set for framing is already there to
  // be overridden.
  refuseFraming(response.base());
  // Content-Length and Connection are set last and replace what the reply carried. In the framed
  // case length 7 overwrites the "1", and keep-alive on HTTP/1.1 drops the "close", since an open
  // connection is that version's default.
  response.content_length(length);
  response.keep_alive(keepAlive);
  std::ostringstream out;
  out << response.base();
  return out.str();
}

TEST(ReplyHead, IsTheHeadBeastWrites) {
  Reply page;
  page.fields.set(http::field::content_type, "text/html; charset=utf-8");
  Reply framed = page;
  framed.fields.set(http::field::content_length, "1");
  framed.fields.set(http::field::connection, "close");
  Reply bare;
  // A route's own framing fields give way to the refusal, never doubled.
  Reply allowsFraming = page;
  allowsFraming.fields.set(http::field::x_frame_options, "SAMEORIGIN");
  allowsFraming.fields.set("Content-Security-Policy", "frame-ancestors *");
  Reply unknown;
  unknown.status = static_cast<http::status>(599);
  struct Case {
    std::string name;
    unsigned version;
    Reply reply;
    std::size_t length;
    bool keepAlive;
  };
  const Case cases[] = {
      {"HTTP/1.1 kept alive", 11, page, 53839, true},
      {"HTTP/1.1 closing", 11, page, 53839, false},
      {"HTTP/1.0", 10, page, 5, false},
      {"HTTP/1.0 kept alive", 10, page, 5, true},
      {"an error reply", 11, plainError(http::status::not_found, "404 page not found"), 19, true},
      {"a redirect", 11,
       [] {
         Reply r;
         r.status = http::status::temporary_redirect;
         r.fields.set(http::field::location, "/api/info");
         return r;
       }(),
       0, true},
      {"fields that the server frames itself", 11, framed, 7, true},
      {"no fields, no body", 11, bare, 0, true},
      {"a route that would allow framing", 11, allowsFraming, 3, true},
      {"a status without a name", 11, unknown, 2, true},
  };
  for (const auto& c : cases) {
    // Text already in the string must go: a formatHead that appended instead of replacing would
    // fail in the first case.
    std::string head = "left over from the last reply";
    formatHead(head, c.version, c.reply, c.length, c.keepAlive);
    EXPECT_EQ(head, beastHead(c.version, c.reply, c.length, c.keepAlive)) << c.name;
  }
}

TEST(ReplyBody, EveryKindReadsAsItsBytes) {
  static constexpr std::string_view kFixed = "fixed bytes";
  Reply owned = jsonReply(std::string{"owned"});
  Reply shared = jsonReply(std::make_shared<const std::string>("shared"));
  Reply fixed = jsonReply(StaticBody{{kFixed.data(), kFixed.size()}, -1, {}});
  EXPECT_EQ(owned.bodyView(), "owned");
  EXPECT_EQ(shared.bodyView(), "shared");
  EXPECT_EQ(fixed.bodyView(), kFixed);
  EXPECT_EQ(fixed.bodyView().data(), kFixed.data()) << "static bytes are not copied";
  EXPECT_EQ(fixed.fields[http::field::content_type], "application/json");
  EXPECT_EQ(okReply().bodyView(), R"({"ok":true})");
}

#if defined(__linux__)
// The file the page is sent from holds the head and then the bytes, and
// cannot be written through its descriptor: an unnamed file in the folder
// given, or a sealed in-memory file where no file can be made there.
TEST(StaticContent, FileHoldsTheHeadThenTheBytesAndTakesNoWrite) {
  static constexpr std::string_view kBytes = "<!DOCTYPE html>the page";
  // 23 is the length of kBytes: 15 for the doctype and 8 for the text after it.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\n";
  test::TempFolder folder;
  struct Case {
    const char* name;
    std::string folder;
    std::string linkStart;  // where /proc says the descriptor leads
  };
  // Linux shows an unnamed file as its folder followed by "/#" and the inode number, and a memfd
  // as "/memfd:" and its name, so the link tells which of the two ways was taken.
  const Case cases[] = {
      {"the state folder", folder.path().string(), folder.path().string() + "/#"},
      {"a folder that is not there", folder.path().string() + "/gone", "/memfd:ovela-static"},
      {"no folder", "", "/memfd:ovela-static"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticContent content{{kBytes.data(), kBytes.size()}, head, c.folder};
    const StaticBody body = content.body();
    ASSERT_GE(body.file, 0);
    EXPECT_EQ(body.fileHead, head);
    EXPECT_EQ(std::string_view(body.bytes.data(), body.bytes.size()), kBytes);
    EXPECT_EQ(content.body().file, body.file) << "one file for every reply";
    // One byte of room beyond what is expected, 39 for the head, 23 for the bytes and 1 more, so
    // that a file with something after the page reads as too long instead of passing.
    std::string file(head.size() + kBytes.size() + 1, '\0');
    const ssize_t n = ::pread(body.file, file.data(), file.size(), 0);
    ASSERT_GE(n, 0);
    file.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(file, head + std::string{kBytes});
    EXPECT_EQ(::pwrite(body.file, "x", 1, 0), -1);
    const auto link = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(body.file));
    EXPECT_TRUE(link.string().starts_with(c.linkStart)) << link;
  }
  // Also shows that the folder "gone" was not created for the second case.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the file has no name";
}
#endif

}  // namespace
}  // namespace ovela
