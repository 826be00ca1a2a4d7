/*
 * Wraps a GIOStream so that reads can be paused and rationed, and written bytes are scanned for
 * finished WebSocket messages. The input, output and pair objects each hold a handle on one shared
 * StreamFlow, which carries the pause flag, the bytes read in the current turn, the waiting
 * sources and the frame counter. Incoming data passes through the input's buffer and is charged to
 * the turn as it is handed out; outgoing data goes straight to the real stream and is counted
 * afterwards. A refused read depends on the reader then creating a source, because that starts the
 * next turn. Closing goes through the pair, since closing either half does nothing.
 */
#include "platform/http/websocket_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace platform::http::detail {

// Works as a state machine whose state survives between calls, so a frame may be split anywhere.
// The 7 bytes 0x81 0x05 plus five of payload return 1. If only the first 4 arrive, payloadLeft_
// stays at 3 and the result is 0; the next 3 bytes then return 1.
std::size_t FrameCounter::consume(const std::uint8_t* data, std::size_t size) {
  std::size_t messages = 0;
  while (size > 0) {
    if (payloadLeft_ > 0) {
      // The minimum is taken in 64 bits, as a frame's payload can be longer than size_t holds on a
      // 32-bit platform. The result is at most size, so the cast back loses nothing.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, payloadLeft_));
      data += take;
      size -= take;
      payloadLeft_ -= take;
      if (payloadLeft_ == 0 && endsMessage_) ++messages;
      continue;
    }
    header_[headerSize_++] = *data++;
    --size;
    if (headerSize_ == 2) {
      std::uint8_t length = header_[1] & 0x7F;
      // The second byte settles the full header size: 2 bytes, plus 2 or 8 of extended length,
      // plus 4 for a mask. A masked frame with length code 126 needs 2 + 2 + 4 = 8. The largest
      // case, 2 + 8 + 4 = 14, is exactly the size of header_.
      headerNeeded_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (header_[1] & 0x80 ? 4 : 0);
    }
    if (headerSize_ < headerNeeded_) continue;
    std::uint64_t length = header_[1] & 0x7F;
    if (length >= 126) {
      std::size_t extra = length == 126 ? 2 : 8;
      length = 0;
      // The extended length is big-endian: bytes 0x01 0x2C give (1 << 8) | 0x2C = 300.
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | header_[2 + i];
    }
    bool final = header_[0] & 0x80;
    // Control opcodes have bit 0x08 set (close 8, ping 9, pong 10), while continuation, text and
    // binary (0, 1, 2) do not. The flag is worked out anew for each frame, so a ping between two
    // fragments does not disturb the message around it.
    bool control = header_[0] & 0x08;
    endsMessage_ = final && !control;
    headerSize_ = 0;
    headerNeeded_ = 2;
    payloadLeft_ = length;
    // A frame without payload never enters the branch above, so an empty final frame has to be
    // counted here.
    if (length == 0 && endsMessage_) ++messages;
  }
  return messages;
}

// Sources still parked when the flow ends are only released, not woken.
StreamFlow::~StreamFlow() {
  for (GSource* source : parked_) g_source_unref(source);
}

void StreamFlow::resumeReading() {
  // Cleared before the sources are woken, so that the reads they lead to are no longer refused by
  // the pause.
  paused_ = false;
  std::vector<GSource*> parked = std::move(parked_);
  parked_.clear();
  // The reader waits on these: wake it, so that it reads again.
  for (GSource* source : parked) {
    // A ready time of 0 lies in the past, so the main loop dispatches the source on its next pass.
    // A source its reader has already dropped is skipped, but the reference taken in park() is
    // still given back.
    if (!g_source_is_destroyed(source)) g_source_set_ready_time(source, 0);
    g_source_unref(source);
  }
}

// The list holds its own reference, since the reader may destroy and release the source before
// reading resumes.
void StreamFlow::park(GSource* source) { parked_.push_back(g_source_ref(source)); }

void StreamFlow::countWritten(const void* data, std::size_t size) {
  std::size_t messages = written_.consume(static_cast<const std::uint8_t*>(data), size);
  if (messages > 0 && onMessagesWritten_) onMessagesWritten_(messages);
}

}  // namespace platform::http::detail

namespace {

using platform::http::detail::StreamFlow;
using FlowHandle = std::shared_ptr<StreamFlow>;

// Reads from the real connection go through a buffer of this size, so that libsoup's small reads
// cost no system call each.
constexpr gsize kReadAhead = 64 * 1024;

// GIO's pollable streams signal "try again later" with this code; the reader is expected to wait
// on a source and not to treat it as a failure.
void setWouldBlock(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "Reading is paused");
}

// --- The input: pausable, a turn's worth at a time, read ahead ---

struct WebSocketFlowInput {
  GInputStream parent_instance;
  GPollableInputStream* base;
  FlowHandle* flow;
  char* buffer;
  gsize start;
  gsize end;
};
struct WebSocketFlowInputClass {
  GInputStreamClass parent_class;
};

void web_socket_flow_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(WebSocketFlowInput, web_socket_flow_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              web_socket_flow_input_pollable_init))

WebSocketFlowInput* asInput(gpointer object) { return reinterpret_cast<WebSocketFlowInput*>(object); }

// Callers make sure that something is buffered, because a result of 0 would read as the end of the
// stream. Bytes count towards the turn when they are handed out here, not when they are fetched
// from the connection.
gssize takeBuffered(WebSocketFlowInput* self, void* out, gsize size) {
  gsize taken = std::min(size, self->end - self->start);
  std::memcpy(out, self->buffer + self->start, taken);
  self->start += taken;
  (*self->flow)->countRead(taken);
  return static_cast<gssize>(taken);
}

gssize flowInputReadNonblocking(GPollableInputStream* stream, void* out, gsize size,
                                GError** error) {
  WebSocketFlowInput* self = asInput(stream);
  // The budget is tested before the read and not against size, so the last read of a turn may pass
  // it: with one byte left, a whole buffer can still be handed out.
  if (!(*self->flow)->mayRead()) {
    setWouldBlock(error);
    return -1;
  }
  if (self->start == self->end) {
    gssize got = g_pollable_input_stream_read_nonblocking(self->base, self->buffer, kReadAhead,
                                                          nullptr, error);
    // 0 is the end of the stream and -1 an error, including the connection's own "would block".
    // start and end stay equal, so the next call asks the connection again.
    if (got <= 0) return got;
    self->start = 0;
    self->end = static_cast<gsize>(got);
  }
  return takeBuffered(self, out, size);
}

// Blocking reads (nobody pauses those): what is buffered, else the real connection's.
gssize flowInputRead(GInputStream* stream, void* out, gsize size, GCancellable* cancellable,
                     GError** error) {
  WebSocketFlowInput* self = asInput(stream);
  if (self->start == self->end) {
    gssize got = g_input_stream_read(G_INPUT_STREAM(self->base), self->buffer, kReadAhead,
                                     cancellable, error);
    if (got <= 0) return got;
    self->start = 0;
    self->end = static_cast<gsize>(got);
  }
  return takeBuffered(self, out, size);
}

gboolean flowInputIsReadable(GPollableInputStream* stream) {
  WebSocketFlowInput* self = asInput(stream);
  // Bytes read ahead must count as readable, since the connection below may have nothing more to
  // report for them.
  return (*self->flow)->mayRead() &&
         (self->start < self->end || g_pollable_input_stream_is_readable(self->base));
}

gboolean flowInputCanPoll(GPollableInputStream* stream) {
  return g_pollable_input_stream_can_poll(asInput(stream)->base);
}

// The reader waits on a new source after each "would block": a new turn. While paused the source
// stays unready until reading resumes; with bytes read ahead it is ready at once; else it follows
// the real connection.
GSource* flowInputCreateSource(GPollableInputStream* stream, GCancellable* cancellable) {
  WebSocketFlowInput* self = asInput(stream);
  StreamFlow& flow = **self->flow;
  // Resets the count even while paused, so the first read after resuming has the full budget.
  flow.beginTurn();
  if (flow.isReadingPaused() || self->start < self->end) {
    GSource* source = g_pollable_source_new_full(stream, nullptr, cancellable);
    if (flow.isReadingPaused()) {
      // Without a base source or a ready time, this source has only the cancellable to fire it
      // until resumeReading() sets its time.
      flow.park(source);
    } else {
      // The connection may stay silent although bytes are waiting in the buffer, so the source is
      // made ready without it.
      g_source_set_ready_time(source, 0);
    }
    return source;
  }
  GSource* base = g_pollable_input_stream_create_source(self->base, cancellable);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  // The new source keeps its own reference to the base source as its child, so the local one is
  // dropped.
  g_source_unref(base);
  return source;
}

// The real connection closes with the WebSocketFlowIO.
gboolean closeNothing(GInputStream*, GCancellable*, GError**) { return TRUE; }

void flowInputFinalize(GObject* object) {
  WebSocketFlowInput* self = asInput(object);
  g_clear_object(&self->base);
  // Drops only this object's share of the flow; the output and the pair hold their own.
  delete self->flow;
  g_free(self->buffer);
  G_OBJECT_CLASS(web_socket_flow_input_parent_class)->finalize(object);
}

void web_socket_flow_input_init(WebSocketFlowInput*) {}

void web_socket_flow_input_class_init(WebSocketFlowInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = flowInputFinalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = flowInputRead;
  G_INPUT_STREAM_CLASS(klass)->close_fn = closeNothing;
}

void web_socket_flow_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = flowInputCanPoll;
  iface->is_readable = flowInputIsReadable;
  iface->create_source = flowInputCreateSource;
  iface->read_nonblocking = flowInputReadNonblocking;
}

// --- The output: counted ---

struct WebSocketFlowOutput {
  GOutputStream parent_instance;
  GPollableOutputStream* base;
  FlowHandle* flow;
};
struct WebSocketFlowOutputClass {
  GOutputStreamClass parent_class;
};

void web_socket_flow_output_pollable_init(GPollableOutputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(WebSocketFlowOutput, web_socket_flow_output, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM,
                                              web_socket_flow_output_pollable_init))

WebSocketFlowOutput* asOutput(gpointer object) { return reinterpret_cast<WebSocketFlowOutput*>(object); }

// Only the bytes the connection accepted are counted. If it takes 60 of 100, those 60 are scanned
// and the writer offers the other 40 again, so each byte reaches the counter once and in order.
// Errors and "would block" arrive as -1 and count nothing.
gssize counted(WebSocketFlowOutput* self, const void* data, gssize written) {
  if (written > 0) (*self->flow)->countWritten(data, static_cast<std::size_t>(written));
  return written;
}

gssize flowOutputWrite(GOutputStream* stream, const void* data, gsize size,
                       GCancellable* cancellable, GError** error) {
  WebSocketFlowOutput* self = asOutput(stream);
  return counted(self, data,
                 g_output_stream_write(G_OUTPUT_STREAM(self->base), data, size, cancellable, error));
}

gssize flowOutputWriteNonblocking(GPollableOutputStream* stream, const void* data, gsize size,
                                  GError** error) {
  WebSocketFlowOutput* self = asOutput(stream);
  return counted(self, data,
                 g_pollable_output_stream_write_nonblocking(self->base, data, size, nullptr, error));
}

gboolean flowOutputFlush(GOutputStream* stream, GCancellable* cancellable, GError** error) {
  return g_output_stream_flush(G_OUTPUT_STREAM(asOutput(stream)->base), cancellable, error);
}

gboolean flowOutputIsWritable(GPollableOutputStream* stream) {
  return g_pollable_output_stream_is_writable(asOutput(stream)->base);
}

gboolean flowOutputCanPoll(GPollableOutputStream* stream) {
  return g_pollable_output_stream_can_poll(asOutput(stream)->base);
}

GSource* flowOutputCreateSource(GPollableOutputStream* stream, GCancellable* cancellable) {
  GSource* base = g_pollable_output_stream_create_source(asOutput(stream)->base, cancellable);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

gboolean closeNothingOut(GOutputStream*, GCancellable*, GError**) { return TRUE; }

void flowOutputFinalize(GObject* object) {
  WebSocketFlowOutput* self = asOutput(object);
  g_clear_object(&self->base);
  delete self->flow;
  G_OBJECT_CLASS(web_socket_flow_output_parent_class)->finalize(object);
}

void web_socket_flow_output_init(WebSocketFlowOutput*) {}

void web_socket_flow_output_class_init(WebSocketFlowOutputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = flowOutputFinalize;
  G_OUTPUT_STREAM_CLASS(klass)->write_fn = flowOutputWrite;
  G_OUTPUT_STREAM_CLASS(klass)->flush = flowOutputFlush;
  G_OUTPUT_STREAM_CLASS(klass)->close_fn = closeNothingOut;
}

void web_socket_flow_output_pollable_init(GPollableOutputStreamInterface* iface) {
  iface->can_poll = flowOutputCanPoll;
  iface->is_writable = flowOutputIsWritable;
  iface->create_source = flowOutputCreateSource;
  iface->write_nonblocking = flowOutputWriteNonblocking;
}

// --- The pair, closed as the real connection ---

struct WebSocketFlowIO {
  GIOStream parent_instance;
  GIOStream* base;
  GInputStream* input;
  GOutputStream* output;
  FlowHandle* flow;
};
struct WebSocketFlowIOClass {
  GIOStreamClass parent_class;
};

G_DEFINE_TYPE(WebSocketFlowIO, web_socket_flow_io, G_TYPE_IO_STREAM)

WebSocketFlowIO* asIO(gpointer object) { return reinterpret_cast<WebSocketFlowIO*>(object); }

GInputStream* flowIOInput(GIOStream* stream) { return asIO(stream)->input; }
GOutputStream* flowIOOutput(GIOStream* stream) { return asIO(stream)->output; }

gboolean flowIOClose(GIOStream* stream, GCancellable* cancellable, GError** error) {
  return g_io_stream_close(asIO(stream)->base, cancellable, error);
}

// Finishes the task begun in flowIOCloseAsync. The task takes ownership of the error, and the
// unref releases the reference that was passed along as the callback's data.
void onBaseClosed(GObject* base, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  GError* error = nullptr;
  if (g_io_stream_close_finish(G_IO_STREAM(base), result, &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

// Closed on the main loop as the real connection closes (GIO's default would close on a thread).
void flowIOCloseAsync(GIOStream* stream, int priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
  // The task keeps the pair alive until the close has finished, and makes the pair, not the real
  // connection, the source object that the caller's callback receives.
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_io_stream_close_async(asIO(stream)->base, priority, cancellable, onBaseClosed, task);
}

gboolean flowIOCloseFinish(GIOStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void flowIOFinalize(GObject* object) {
  WebSocketFlowIO* self = asIO(object);
  g_clear_object(&self->input);
  g_clear_object(&self->output);
  g_clear_object(&self->base);
  delete self->flow;
  G_OBJECT_CLASS(web_socket_flow_io_parent_class)->finalize(object);
}

void web_socket_flow_io_init(WebSocketFlowIO*) {}

void web_socket_flow_io_class_init(WebSocketFlowIOClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = flowIOFinalize;
  GIOStreamClass* io = G_IO_STREAM_CLASS(klass);
  io->get_input_stream = flowIOInput;
  io->get_output_stream = flowIOOutput;
  io->close_fn = flowIOClose;
  io->close_async = flowIOCloseAsync;
  io->close_finish = flowIOCloseFinish;
}

}  // namespace

namespace platform::http::detail {

// The streams of base must be pollable, as the casts below require. The three objects each get a
// handle of their own, so the flow lives until the last of them is finalized, even if a caller
// keeps only the input or output.
GIOStream* newFlowStream(GIOStream* base, std::string_view alreadyRead) {
  auto flow = std::make_shared<StreamFlow>();

  auto* input = static_cast<WebSocketFlowInput*>(g_object_new(web_socket_flow_input_get_type(), nullptr));
  input->base = G_POLLABLE_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(base)));
  input->flow = new FlowHandle(flow);
  // At least kReadAhead, because later refills read up to that much: 100 KiB already read gets a
  // 100 KiB buffer, 1 KiB gets 64 KiB.
  input->buffer = static_cast<char*>(g_malloc(std::max(kReadAhead, alreadyRead.size())));
  // The bytes are copied, so the caller's text need not outlive this call. An empty view may hold
  // a null pointer, which memcpy must not be given.
  if (!alreadyRead.empty()) std::memcpy(input->buffer, alreadyRead.data(), alreadyRead.size());
  input->end = alreadyRead.size();

  auto* output = static_cast<WebSocketFlowOutput*>(g_object_new(web_socket_flow_output_get_type(), nullptr));
  output->base = G_POLLABLE_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(base)));
  output->flow = new FlowHandle(flow);

  auto* io = static_cast<WebSocketFlowIO*>(g_object_new(web_socket_flow_io_get_type(), nullptr));
  io->base = G_IO_STREAM(g_object_ref(base));
  // The pair takes over the references that g_object_new returned, and its finalizer releases
  // them.
  io->input = G_INPUT_STREAM(input);
  io->output = G_OUTPUT_STREAM(output);
  io->flow = new FlowHandle(std::move(flow));
  return G_IO_STREAM(io);
}

// The pointer is borrowed: it stays valid only as long as the stream, or one of its two halves, is
// alive.
StreamFlow* streamFlowOf(GIOStream* stream) {
  if (!G_TYPE_CHECK_INSTANCE_TYPE(stream, web_socket_flow_io_get_type())) return nullptr;
  return asIO(stream)->flow->get();
}

}  // namespace platform::http::detail
