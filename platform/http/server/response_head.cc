/*
 * Builds the text that goes before a response body: status line, header lines, framing and the end
 * of the head, plus the size lines of chunks. answerHead does the main work: it appends the status
 * line, lets appendHeaderLines copy the handler's headers and report what it held back, then picks
 * the framing from method, status, body length and HTTP version. Its text stops short of the empty
 * line, so endOfHead has to follow once it is settled whether the connection closes. refusalHead
 * is complete by itself, while upgradeHeadLines yields bare header lines. Only currentDateLine
 * keeps state between calls.
 */
#include "platform/http/server/response_head.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace platform::http::detail {

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

namespace {

void appendStatusLine(std::string& out, int status) {
  // Any int fits, sign included (11 characters at most). to_chars writes no terminating zero, so
  // the digits are appended as a range up to `end`.
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append("HTTP/1.1 ").append(digits, end).append(" ").append(reasonPhrase(status)).append("\r\n");
}

}  // namespace

std::string statusLine(int status) {
  std::string line;
  appendStatusLine(line, status);
  return line;
}

std::string dateLine(std::time_t time) {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order matters.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

const std::string& currentDateLine() {
  // Callers get a reference to this one string, and a call in a later second rewrites it: copy it
  // to keep it.
  static std::string line;
  static std::time_t made = 0;
  std::time_t now = std::time(nullptr);
  if (now != made || line.empty()) {
    line = dateLine(now);
    made = now;
  }
  return line;
}

std::string chunkSizeLine(std::size_t size) {
  // Room for the 16 hex digits of a 64-bit size, CR LF and the terminating zero.
  char text[24];
  std::snprintf(text, sizeof text, "%zx\r\n", size);
  return text;
}

namespace {

// What the handler's header lines said, of what the server decides.
struct HeaderLines {
  bool hasDate = false;
  bool asksClose = false;
  std::optional<std::string> ownLength;
};

// Appends the handler's header lines to `text`, less the framing ones the server decides.
HeaderLines appendHeaderLines(const Headers& headers, std::string& text) {
  HeaderLines lines;
  for (const auto& [name, value] : headers) {
    // Checked before any line is skipped, so a bad Transfer-Encoding or Connection value throws
    // too, though it would not be sent.
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      throw std::invalid_argument("Invalid response header \"" + name + "\"");
    }
    if (equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    // Repeats must match as text: "5" twice passes, "5" and then "6" throws.
    if (equalsIgnoringCase(name, "Content-Length")) {
      // (Sent on for HEAD only, as the length of the body it describes.)
      if (!isContentLengthValue(value) || (lines.ownLength && *lines.ownLength != value)) {
        throw std::invalid_argument("Invalid response header \"" + name + "\"");
      }
      lines.ownLength = value;
      continue;
    }
    if (equalsIgnoringCase(name, "Connection")) {
      // One "close" among several Connection lines is enough; other tokens are dropped, since
      // endOfHead writes that line.
      lines.asksClose = lines.asksClose || listsToken(value, "close");
      continue;
    }
    lines.hasDate = lines.hasDate || equalsIgnoringCase(name, "Date");
    text.append(name).append(": ").append(value).append("\r\n");
  }
  return lines;
}

}  // namespace

AnswerHead answerHead(const AnswerHeadInput& input) {
  const int status = input.status;
  // Interim 1xx codes are refused too: this head is for final answers.
  if (status < 200 || status > 999) throw std::invalid_argument("Invalid status of an answer");
  static const Headers kNone;
  const Headers& headers = input.headers ? *input.headers : kNone;
  AnswerHead head;
  // One string for the whole head: the status line, the lines, the framing's, Date and the
  // connection's line (endOfHead) with its end.
  std::size_t size = 96 + input.dateLine.size();
  // The 4 counts ": " and CR LF.
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  head.text.reserve(size);
  appendStatusLine(head.text, status);
  HeaderLines lines = appendHeaderLines(headers, head.text);
  // These two get no framing line, and a length the handler gave is dropped.
  const bool noContent = status == 204 || status == 304;
  if (!input.headRequest && !noContent) {
    if (input.bodyLength) {
      head.framing = BodyFraming::length;
      char digits[24];
      char* end = std::to_chars(digits, digits + sizeof digits, *input.bodyLength).ptr;
      head.text.append("Content-Length: ").append(digits, end).append("\r\n");
    } else if (input.minorVersion == 1) {
      head.framing = BodyFraming::chunked;
      head.text += "Transfer-Encoding: chunked\r\n";
    } else {
      // An HTTP/1.0 client does not know chunks, so only the close can mark where the body ends.
      head.framing = BodyFraming::untilClose;
      head.closes = true;
    }
  } else if (input.headRequest && !noContent) {
    // A HEAD answer names the length of the body it describes: the handler's, else its own.
    if (lines.ownLength) {
      // Framing stays `none`: the length is announced, but no body follows.
      head.text += "Content-Length: " + *lines.ownLength + "\r\n";
    } else if (input.bodyLength) {
      head.text += "Content-Length: " + std::to_string(*input.bodyLength) + "\r\n";
    }
  }
  if (!lines.hasDate) head.text += input.dateLine;
  head.closes = head.closes || lines.asksClose;
  return head;
}

std::string endOfHead(bool close, int minorVersion) {
  if (close) return "Connection: close\r\n\r\n";
  // HTTP/1.1 connections persist by default; an HTTP/1.0 client must be told.
  if (minorVersion == 0) return "Connection: keep-alive\r\n\r\n";
  return "\r\n";
}

std::string refusalHead(int status, std::string_view dateLine) {
  std::string head = statusLine(status) + "Content-Length: 0\r\nConnection: close\r\n";
  head += dateLine;
  return head + "\r\n";
}

std::string upgradeHeadLines(const Headers& headers) {
  // A copy, because the removals must not touch the caller's headers.
  Headers own = headers;
  for (const char* name : {"Upgrade", "Sec-WebSocket-Accept", "Sec-WebSocket-Extensions"}) {
    own.remove(name);
  }
  std::string text;
  // The returned findings are not needed here: Connection, Content-Length and Transfer-Encoding
  // lines are simply left out.
  appendHeaderLines(own, text);
  return text;
}

}  // namespace platform::http::detail
