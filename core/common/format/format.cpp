/*
 * Expands printf-style templates into text. VSprintf and VErrorf both run the local render loop,
 * which copies literal characters, parses the flags, width and precision after a '%', and takes
 * arguments strictly from left to right. Arg::Render turns one argument into text and hands it to
 * pad, which appends it to the shared output string. A template that does not match its arguments
 * leaves a marker such as "%!s(MISSING)" in the text and does not fail the call. VErrorf also
 * listens in on the loop to collect the errors passed to %w.
 */
#include "core/common/format/format.hpp"

#include <charconv>

#include <cctype>

namespace core::common::format {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those from 0x80 up do not compare as less than 0x20; UTF-8
  // text passes through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Arg::Plain() const {
  switch (kind_) {
    case Kind::Bool:
      return i_ ? "true" : "false";
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Uint:
      return std::to_string(u_);
    case Kind::Float:
      return fmt::format("{}", f_);
    case Kind::Str:
    case Kind::Err:
      return s_;
    case Kind::Nil:
      return "<nil>";
    // Elements were already turned into text when the Arg was built, so they are only joined by
    // single spaces; an empty list gives "[]".
    case Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < list_.size(); ++i) {
        if (i) out += ' ';
        out += list_[i];
      }
      return out + "]";
    }
  }
  return {};
}

namespace {

// A width of zero or less means no padding, and a body that already fills the width is appended
// whole, never cut. '-' overrides '0', and zero fill applies only when numeric is set.
void pad(std::string& out, std::string_view body, std::string_view flags, int width, bool numeric) {
  bool left = flags.find('-') != std::string_view::npos;
  bool zero = numeric && !left && flags.find('0') != std::string_view::npos;
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (body.size() >= w) {
    out += body;
    return;
  }
  size_t fill = w - body.size();
  if (left) {
    out += body;
    out.append(fill, ' ');
  } else if (zero) {
    // The sign must stay ahead of the zeros: "-42" at width 6 becomes "-00042", not "000-42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string hexOf(std::string_view s, bool upper) {
  std::string out;
  for (unsigned char c : s) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// Each case returns only when the verb suits the stored kind. Otherwise it breaks out of the
// switch and the plain form below is printed, so a mismatched verb still shows the value.
void Arg::Render(std::string& out, char verb, std::string_view flags, int width, int precision) const {
  bool plus = flags.find('+') != std::string_view::npos;
  switch (verb) {
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case 'c':
      if (kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Bool) {
        bool neg = kind_ == Kind::Int && i_ < 0;
        // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t,
        // where -i_ would overflow. The sign is put back later, so -255 under %x prints "-ff".
        uint64_t mag = kind_ == Kind::Int ? (neg ? 0 - static_cast<uint64_t>(i_) : static_cast<uint64_t>(i_)) : u_;
        // A Bool lives in i_ and leaves u_ at 0, so the magnitude has to be taken again; true
        // prints as 1 under %d.
        if (kind_ == Kind::Bool) mag = i_;
        if (verb == 'c') {
          pad(out, std::string(1, static_cast<char>(mag)), flags, width, false);
          return;
        }
        std::string body;
        switch (verb) {
          case 'd':
            body = fmt::format("{}", mag);
            break;
          case 'x':
            body = fmt::format("{:x}", mag);
            break;
          case 'X':
            body = fmt::format("{:X}", mag);
            break;
          case 'o':
            body = fmt::format("{:o}", mag);
            break;
          default:
            body = fmt::format("{:b}", mag);
            break;
        }
        // The prefix goes on before the sign, so -255 under "%#x" reads "-0xff".
        if (flags.find('#') != std::string_view::npos && (verb == 'x' || verb == 'X'))
          body = (verb == 'x' ? "0x" : "0X") + body;
        if (neg)
          body = "-" + body;
        else if (plus)
          body = "+" + body;
        pad(out, body, flags, width, true);
        return;
      }
      // Text under %x is dumped byte by byte, two digits each: "hi" gives "6869".
      if ((verb == 'x' || verb == 'X') && (kind_ == Kind::Str || kind_ == Kind::Err)) {
        pad(out, hexOf(s_, verb == 'X'), flags, width, false);
        return;
      }
      break;
    case 'f':
    case 'e':
    case 'g':
      if (kind_ == Kind::Float || kind_ == Kind::Int || kind_ == Kind::Uint) {
        double v = kind_ == Kind::Float ? f_ : kind_ == Kind::Int ? static_cast<double>(i_) : static_cast<double>(u_);
        // Without a precision, %f and %e use 6 digits, while %g takes the shortest text that reads
        // back as the same double.
        int p = precision >= 0 ? precision : 6;
        std::string body = verb == 'f'   ? fmt::format("{:.{}f}", v, p)
                           : verb == 'e' ? fmt::format("{:.{}e}", v, p)
                                         : (precision >= 0 ? fmt::format("{:.{}g}", v, p) : fmt::format("{}", v));
        // Negative values already carry their sign from fmt, and NaN fails the comparison, so
        // neither gets a plus.
        if (plus && v >= 0) body = "+" + body;
        pad(out, body, flags, width, true);
        return;
      }
      break;
    case 'q':
      if (kind_ == Kind::Str || kind_ == Kind::Err) {
        pad(out, Quote(s_), flags, width, false);
        return;
      }
      break;
    case 't':
      if (kind_ == Kind::Bool) {
        pad(out, i_ ? "true" : "false", flags, width, false);
        return;
      }
      break;
    default:
      break;
  }
  // %s, %v, %w and any verb that does not fit the value print the plain form.
  std::string body = Plain();
  if ((verb == 's' || verb == 'v') && precision >= 0 && static_cast<size_t>(precision) < body.size()) {
    body.resize(static_cast<size_t>(precision));
  }
  // The kind, not the verb, decides on zero fill: "%05v" gives "00007" for 7 but pads "ab" with
  // spaces.
  pad(out, body, flags, width, kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Float);
}

namespace {

// onArg is called with the verb and its argument just before that argument is rendered; it is not
// called for "%%", a '*' width or a missing argument.
template <class OnArg>
std::string render(std::string_view f, std::span<const Arg> args, OnArg&& onArg) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    // Flags are read before the width, so the leading 0 of "%02d" is a flag and the width is 2.
    size_t flagStart = j;
    while (j < f.size() && std::string_view("-+ 0#").find(f[j]) != std::string_view::npos) ++j;
    std::string_view flags = f.substr(flagStart, j - flagStart);
    // -1 stands for "not given", which keeps a missing precision apart from an explicit 0.
    int width = -1, precision = -1;
    if (j < f.size() && f[j] == '*') {
      // A width argument out of int's range is ignored instead of throwing out of a log call.
      if (next < args.size() && args[next].kind() == Arg::Kind::Int) {
        const std::string w = args[next].Plain();
        int v = 0;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (ec == std::errc() && end == w.data() + w.size()) width = v;
      }
      // The argument is used up even when its value was ignored; otherwise the verb would print
      // the width instead of its own value.
      ++next;
      ++j;
    } else {
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) {
        width = (width < 0 ? 0 : width) * 10 + (f[j] - '0');
        ++j;
      }
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      // A dot without digits means precision 0, so "%.f" prints 2.7 as "3".
      precision = 0;
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) {
        precision = precision * 10 + (f[j] - '0');
        ++j;
      }
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    // Moves the scan to the verb; the loop's own increment then steps past it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    onArg(verb, a);
    a.Render(out, verb, flags, width, precision);
  }
  // Leftover arguments are shown, not dropped: "a" with 1 and 2 gives "a%!(EXTRA 1, 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].Plain();
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string VSprintf(std::string_view format, std::span<const Arg> args) {
  return render(format, args, [](char, const Arg&) {});
}

errors::Error VErrorf(std::string_view format, std::span<const Arg> args) {
  std::vector<errors::Error> wrapped;
  std::string text = render(format, args, [&](char verb, const Arg& a) {
    // error() is set only for arguments built from an Error, so %w on other values just prints
    // their text.
    if (verb == 'w' && a.error()) wrapped.push_back(*a.error());
  });
  errors::Error e(text);
  // Keep every %w operand's identity reachable; the message stays the rendered text.
  for (const auto& w : wrapped) e = errors::WrapAs(e, w);
  return e;
}

}  // namespace core::common::format
