#include "server/streamed_reply.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/write.hpp>
#include <utility>

namespace ovela::server {

namespace {

void copyFields(const http::fields& from, http::fields& to) {
  for (const auto& field : from) to.insert(field.name_string(), field.value());
}

}  // namespace

StreamedReply::StreamedReply(std::shared_ptr<StreamedReplyOwner> owner, unsigned version)
    : owner_(std::move(owner)), version_(version) {}

asio::any_io_executor StreamedReply::executor() { return owner_->socket().get_executor(); }

void StreamedReply::finish(Reply reply) {
  clientGone_ = nullptr;
  owner_->answer(std::move(reply));
}

void StreamedReply::writeHead(http::status status, http::fields fields, Done done) {
  if (owner_->closed()) return abandon(std::move(done));
  const auto code = static_cast<unsigned>(status);
  if (code < 200 || code == 204 || code == 304) {
    framing_ = Framing::none;
  } else {
    framing_ = version_ >= 11 ? Framing::chunked : Framing::untilClose;
  }
  head_.emplace(status, version_);
  copyFields(fields, head_->base());
  refuseFraming(head_->base());
  if (framing_ == Framing::chunked) head_->chunked(true);
  head_->keep_alive(framing_ != Framing::untilClose && owner_->keepsAlive());
  serializer_.emplace(*head_);
  writing_ = true;
  http::async_write_header(owner_->socket(), *serializer_,
                           [self = shared_from_this(), done = std::move(done)](
                               error_code ec, std::size_t) { self->written(done, ec); });
}

void StreamedReply::writeBody(asio::const_buffer data, Done done) {
  if (owner_->closed()) return abandon(std::move(done));
  // A body the status does not allow is dropped; an empty chunk would read
  // as the body's end.
  if (framing_ == Framing::none || data.size() == 0) {
    return asio::post(executor(), [done = std::move(done)] { done({}); });
  }
  writing_ = true;
  auto written = [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) {
    self->written(done, ec);
  };
  if (framing_ == Framing::chunked) {
    asio::async_write(owner_->socket(), http::make_chunk(data), std::move(written));
  } else {
    asio::async_write(owner_->socket(), data, std::move(written));
  }
}

// A head or piece has gone out: its route hears of it, then an end that the
// route asked for meanwhile follows it.
void StreamedReply::written(const Done& done, error_code ec) {
  writing_ = false;
  done(ec);
  if (endDue_ && !writing_) {
    endDue_ = false;
    end();
  }
}

void StreamedReply::endBody() {
  clientGone_ = nullptr;
  // Writes on one socket must not overlap: a head or piece still on its way
  // (a route that ends its stream at a shutdown need not wait for it) goes
  // out whole before the end.
  if (writing_) {
    endDue_ = true;
    return;
  }
  end();
}

void StreamedReply::end() {
  serializer_.reset();
  head_.reset();
  if (owner_->closed()) return;
  if (framing_ != Framing::chunked) return owner_->exchangeOver(framing_ == Framing::none);
  asio::async_write(owner_->socket(), http::make_chunk_last(),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (ec) return self->owner_->close();
                      self->owner_->exchangeOver(true);
                    });
}

void StreamedReply::abort() {
  clientGone_ = nullptr;
  endDue_ = false;
  if (!owner_->closed()) owner_->reset();
}

void StreamedReply::onClientGone(std::function<void()> callback) {
  clientGone_ = std::move(callback);
}

void StreamedReply::clientGone() {
  if (auto gone = std::exchange(clientGone_, nullptr)) gone();
}

void StreamedReply::abandon(Done done) {
  asio::post(executor(), [done = std::move(done)] { done(asio::error::operation_aborted); });
}

}  // namespace ovela::server
