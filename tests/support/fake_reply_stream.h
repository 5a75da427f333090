// A ReplyStream that records what a route writes, in place of the
// server's browser connection, for tests that run the relay on an
// io_context of their own.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "server/http_types.h"

namespace ovela::test {

class FakeReplyStream : public ReplyStream, public std::enable_shared_from_this<FakeReplyStream> {
 public:
  explicit FakeReplyStream(boost::asio::any_io_executor executor) : executor_(executor) {}

  boost::asio::any_io_executor executor() override { return executor_; }

  void finish(Reply reply) override {
    checkOpen("finish");
    finished = std::move(reply);
    end();
  }
  void writeHead(http::status s, http::fields f, Done done) override {
    checkOpen("writeHead");
    EXPECT_FALSE(status) << "head written twice";
    status = s;
    fields = std::move(f);
    complete(std::move(done));
  }
  void writeBody(boost::asio::const_buffer data, Done done) override {
    checkOpen("writeBody");
    EXPECT_TRUE(status) << "body before head";
    body.append(static_cast<const char*>(data.data()), data.size());
    largestPiece = std::max(largestPiece, data.size());
    ++pieces;
    complete(std::move(done));
    if (onPiece) onPiece(*this);
  }
  void endBody() override {
    checkOpen("endBody");
    EXPECT_TRUE(status) << "end of body before head";
    bodyEnded = true;
    end();
  }
  void abort() override {
    checkOpen("abort");
    aborted = true;
    end();
  }
  void onClientGone(std::function<void()> callback) override { gone_ = std::move(callback); }

  // The browser goes away: the registered callback runs on the executor.
  void leave() {
    boost::asio::post(executor_, [self = shared_from_this()] {
      self->left = true;
      if (auto callback = std::exchange(self->gone_, nullptr)) callback();
    });
  }

  std::optional<Reply> finished;
  std::optional<http::status> status;
  http::fields fields;
  std::string body;
  std::size_t largestPiece = 0;
  std::size_t pieces = 0;
  bool bodyEnded = false;
  bool aborted = false;
  bool ended = false;
  bool left = false;
  std::chrono::steady_clock::time_point endedAt;
  // Runs after each body piece has been taken.
  std::function<void(FakeReplyStream&)> onPiece;

 private:
  void checkOpen(const char* call) {
    EXPECT_FALSE(ended) << call << " after the exchange ended";
    EXPECT_FALSE(left) << call << " after the browser left";
  }
  void end() {
    ended = true;
    endedAt = std::chrono::steady_clock::now();
    gone_ = nullptr;  // dropped when the exchange ends, as the server does
  }
  void complete(Done done) {
    boost::asio::post(executor_, [done = std::move(done)] { done({}); });
  }

  boost::asio::any_io_executor executor_;
  std::function<void()> gone_;
};

}  // namespace ovela::test
