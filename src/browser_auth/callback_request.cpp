/*
 * Decides whether the bytes of one request are the awaited callback, and builds the reply for
 * either verdict. The judgement narrows step by step, from first line to method, path, the two
 * query pairs, state and finally code, and any miss gives the same empty result, so a caller
 * cannot tell which check failed. Nothing is kept between calls.
 */
#include "src/browser_auth/callback_request.h"

#include "common/url.h"
#include "common/utf8.h"

namespace qx {
namespace {

constexpr std::string_view kCallbackPath = "/desktop/callback";
constexpr std::size_t kMinCode = 32;
constexpr std::size_t kMaxCode = 128;

constexpr std::string_view kApprovalPage =
    "<!doctype html><html lang=en><meta charset=utf-8><title>Quillmar School Desktop</title>"
    "<main><h1>Browser approval received.</h1><p>Your school workspace is opening in Quillmar "
    "School Desktop.</p><a href='quillmarschool-desktop-alpha://open'>Return to Quillmar "
    "School Desktop</a></main></html>";
constexpr std::string_view kRefusal = "This request does not match an active desktop sign-in.";

}  // namespace

// The result points into the caller's vector and is valid only as long as that vector is alive and
// unchanged.
const FormPair* find_code_pair(const std::vector<FormPair>& pairs) {
  for (const auto& pair : pairs)
    if (pair.first == "code") return &pair;
  return nullptr;
}

bool contains_non_token_byte(std::string_view text) {
  for (char c : text) {
    const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!token) return true;
  }
  return false;
}

std::optional<std::string> judge_callback_request(std::string_view request_bytes,
                                                  std::string_view expected_state) {
  // Without a line feed, find gives npos and substr keeps everything, so a request that breaks off
  // early is still judged.
  std::string_view line = request_bytes.substr(0, request_bytes.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = split_unicode_space(line);
  if (words.empty() || words[0] != "GET") return std::nullopt;
  const std::string target = words.size() > 1 ? words[1] : "";

  // The prefix only makes the target an absolute URL that can be parsed.
  const auto url = parse_url("http://127.0.0.1" + target);
  if (!url || url->path != kCallbackPath) return std::nullopt;
  const auto pairs = decode_form_pairs(url->query.value_or(""));
  // An extra parameter is refused even when state and code are right. Repeating state uses up both
  // places and leaves no code.
  if (pairs.size() != 2) return std::nullopt;
  const FormPair* state = pairs[0].first == "state"   ? &pairs[0]
                          : pairs[1].first == "state" ? &pairs[1]
                                                      : nullptr;
  if (!state || state->second != expected_state) return std::nullopt;
  const FormPair* code = find_code_pair(pairs);
  // Both bounds are inclusive and apply to the decoded value: 32 and 128 bytes pass, 31 and 129 do
  // not.
  if (!code || code->second.size() < kMinCode || code->second.size() > kMaxCode ||
      contains_non_token_byte(code->second))
    return std::nullopt;
  return code->second;
}

std::string callback_reply(bool accepted) {
  const std::string_view body = accepted ? kApprovalPage : kRefusal;
  std::string reply = accepted ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
  reply +=
      "Content-Security-Policy: default-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n";
  reply += accepted ? "Content-Type: text/html; charset=utf-8\r\n"
                    : "Content-Type: text/plain; charset=utf-8\r\n";
  reply += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n";
  // Counted from the body in bytes, so it follows any change of the page text.
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

}  // namespace qx
