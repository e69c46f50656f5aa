#include "export/sinks/relp_frame.h"

namespace varnholt::exporter {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads up to max_digits digits at pos. kInvalid when there is no digit,
// too many, or a leading zero in a number of several digits.
RelpParse ReadNumber(std::string_view buffer, std::size_t& pos, std::size_t max_digits,
                     std::uint64_t& value, std::string& error, const char* what) {
  std::size_t start = pos;
  value = 0;
  while (pos < buffer.size() && Digit(buffer[pos])) {
    if (pos - start == max_digits) {
      error = std::string(what) + " has more than " + std::to_string(max_digits) + " digits";
      return RelpParse::kInvalid;
    }
    value = value * 10 + static_cast<std::uint64_t>(buffer[pos] - '0');
    ++pos;
  }
  if (pos == buffer.size()) return RelpParse::kIncomplete;
  if (pos == start) {
    error = std::string(what) + " expected";
    return RelpParse::kInvalid;
  }
  if (buffer[start] == '0' && pos - start > 1) {
    error = std::string(what) + " has a leading zero";
    return RelpParse::kInvalid;
  }
  return RelpParse::kFrame;
}

RelpParse Expect(std::string_view buffer, std::size_t pos, char c, std::string& error,
                 const char* what) {
  if (pos >= buffer.size()) return RelpParse::kIncomplete;
  if (buffer[pos] != c) {
    error = std::string(what) + " expected";
    return RelpParse::kInvalid;
  }
  return RelpParse::kFrame;
}

}  // namespace

std::uint32_t NextRelpTxnr(std::uint32_t txnr) { return txnr >= kRelpMaxTxnr ? 1 : txnr + 1; }

void AppendRelpFrame(std::string& out, std::uint32_t txnr, std::string_view command,
                     std::string_view data) {
  out += std::to_string(txnr);
  out += ' ';
  out += command;
  out += ' ';
  out += std::to_string(data.size());
  if (!data.empty()) {
    out += ' ';
    out += data;
  }
  out += '\n';
}

std::string RelpOpenOffers() {
  return "relp_version=0\nrelp_software=varnholt-export,1.0,-\ncommands=syslog";
}

RelpParse ParseRelpFrame(std::string_view buffer, RelpFrame& frame, std::size_t& consumed,
                         std::string& error, std::size_t max_data) {
  std::size_t pos = 0;
  std::uint64_t txnr = 0;
  RelpParse r = ReadNumber(buffer, pos, 9, txnr, error, "transaction number");
  if (r != RelpParse::kFrame) return r;
  if ((r = Expect(buffer, pos, ' ', error, "space after the transaction number")) !=
      RelpParse::kFrame) {
    return r;
  }
  std::size_t command_start = ++pos;
  while (pos < buffer.size() && Letter(buffer[pos])) {
    if (pos - command_start == kRelpMaxCommand) {
      error = "command longer than " + std::to_string(kRelpMaxCommand) + " letters";
      return RelpParse::kInvalid;
    }
    ++pos;
  }
  if (pos == buffer.size()) return RelpParse::kIncomplete;
  if (pos == command_start) {
    error = "command expected";
    return RelpParse::kInvalid;
  }
  std::string_view command = buffer.substr(command_start, pos - command_start);
  if ((r = Expect(buffer, pos, ' ', error, "space after the command")) != RelpParse::kFrame) {
    return r;
  }
  ++pos;
  std::uint64_t length = 0;
  if ((r = ReadNumber(buffer, pos, 9, length, error, "data length")) != RelpParse::kFrame) {
    return r;
  }
  if (length > max_data) {
    error = "frame data of " + std::to_string(length) + " bytes is too long";
    return RelpParse::kInvalid;
  }
  std::size_t data_start = pos;
  if (length > 0) {
    if ((r = Expect(buffer, pos, ' ', error, "space before the data")) != RelpParse::kFrame) {
      return r;
    }
    data_start = pos + 1;
  }
  auto size = static_cast<std::size_t>(length);
  if (buffer.size() - data_start < size + 1) return RelpParse::kIncomplete;
  if ((r = Expect(buffer, data_start + size, '\n', error, "line feed after the data")) !=
      RelpParse::kFrame) {
    return r;
  }
  frame.txnr = static_cast<std::uint32_t>(txnr);
  frame.command = command;
  frame.data = buffer.substr(data_start, size);
  consumed = data_start + size + 1;
  return RelpParse::kFrame;
}

RelpResponse ParseRelpResponse(std::string_view data) {
  RelpResponse response;
  if (data.size() < 3 || !Digit(data[0]) || !Digit(data[1]) || !Digit(data[2])) return response;
  if (data.size() > 3 && data[3] != ' ' && data[3] != '\n') return response;
  response.code = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
  std::string_view rest = data.substr(data.size() > 3 && data[3] == ' ' ? 4 : 3);
  response.text = rest.substr(0, rest.find('\n'));
  return response;
}

}  // namespace varnholt::exporter
