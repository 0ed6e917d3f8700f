#include "mail/sanitize.hpp"

#include <fcntl.h>
#include <gumbo.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "util/strings.hpp"

namespace korvel::mail {

namespace {

// Deeper nesting is refused before parsing: gumbo copies its whole stack of
// open elements into every parse error and scans that stack for many tags,
// so its cost grows with depth times length (ten thousand nested divs take
// seconds and most of a gigabyte). Real mail stays far below this.
constexpr std::size_t kMaxNestingDepth = 1024;
// How far down its stack the nesting gauge looks for an element to close;
// past that it keeps the element open and so errs on the deep side.
constexpr std::size_t kMaxCloseScan = 64;
// What gumbo may allocate for one message. Dense markup ("<p>x" over and
// over) needs about 130 bytes per input byte; markup that nests deeper than
// the gauge foresaw, with parse errors, grows far faster and stops here.
constexpr std::size_t kParseBaseBytes = std::size_t{64} << 20;
constexpr std::size_t kParseBytesPerInputByte = 160;
// A child still parsing after this is killed and the text refused; a mail
// of a few megabytes takes well under a second.
constexpr std::chrono::seconds kSanitizeTimeLimit{20};
// gumbo takes no longer buffers.
constexpr std::size_t kMaxParseInputBytes = UINT_MAX;

constexpr std::string_view kRemovedElements[] = {"script", "iframe",   "object",   "embed",  "form",    "input",
                                                 "button", "textarea", "select",   "option", "base",    "link",
                                                 "meta",   "style",    "svg",      "math",   "video",   "audio",
                                                 "source", "frame",    "frameset", "applet", "noscript"};
constexpr std::string_view kURLAttributes[] = {"href", "src", "xlink:href", "action", "formaction"};
constexpr std::string_view kScriptSchemes[] = {"javascript:", "data:text/html", "vbscript:"};

constexpr std::string_view kVoidElements[] = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                              "embed", "frame", "hr",       "img",     "input", "keygen",
                                              "link",  "meta",  "param",    "source",  "track", "wbr"};
// Their text is written as it is, unescaped.
constexpr std::string_view kRawTextElements[] = {"style",   "script",   "xmp",       "iframe",
                                                 "noembed", "noframes", "plaintext", "noscript"};

// clang-format off
// Element names the parser treats as blocks ("special"): a stray end tag does
// not close anything past them.
constexpr std::string_view kSpecialElements[] = {
    "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
    "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "embed",
    "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6",
    "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing", "main",
    "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param",
    "plaintext", "pre", "script", "search", "section", "select", "source", "style", "summary", "table", "tbody",
    "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp",
    "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"};
// Where the search for an element "in scope" stops.
constexpr std::string_view kScopeBoundaries[] = {
    "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
    "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"};
// Start tags that close an open paragraph.
constexpr std::string_view kClosesParagraph[] = {
    "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl", "fieldset",
    "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p", "search", "section",
    "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "hr", "xmp"};
// Start tags that end svg or math content and are read as HTML.
constexpr std::string_view kLeavesForeign[] = {
    "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "font",
    "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol",
    "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var"};
// Parts of a table, which the parser ignores outside tables and templates.
constexpr std::string_view kTableParts[] = {
    "caption", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"};
// Elements inside svg and math whose content is HTML again.
constexpr std::string_view kIntegrationPoints[] = {
    "foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"};
// clang-format on

template <class List>
bool isOneOf(std::string_view name, const List& list) {
  return std::ranges::find(list, name) != std::ranges::end(list);
}

bool isSpecial(std::string_view name) { return isOneOf(name, kSpecialElements); }
bool isScopeBoundary(std::string_view name) { return isOneOf(name, kScopeBoundaries); }

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool endsTagName(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

// A linear guess, made before parsing, at how deep the parser will nest a
// document. It keeps a stack of tag names and closes elements only where the
// parser surely closes them too, so its errors go towards too deep. Text is
// not told apart from markup: a "<x" in a comment, an attribute value or a
// script counts as a tag, which errs the same way.
class NestingGauge {
 public:
  // False as soon as the stack grows past maxDepth.
  bool Fits(std::string_view html, std::size_t maxDepth) {
    for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
      std::size_t start = i + 1;
      bool endTag = start < html.size() && html[start] == '/';
      if (endTag) ++start;
      if (start >= html.size() || !isAsciiAlpha(html[start])) continue;
      std::size_t stop = start;
      while (stop < html.size() && !endsTagName(html[stop])) ++stop;
      std::string name = util::ToLowerASCII(html.substr(start, stop - start));
      std::size_t gt = html.find('>', stop);
      bool selfClosing = gt != std::string_view::npos && html[gt - 1] == '/';
      if (endTag) {
        close(name);
      } else {
        open(std::move(name), selfClosing);
      }
      if (stack_.size() > maxDepth) return false;
      i = stop - 1;
    }
    return true;
  }

 private:
  void open(std::string name, bool selfClosing) {
    if (name == "html" || name == "head" || name == "body") return;  // merged into the existing ones
    if (name == "svg" || name == "math" || (!isOneOf(name, kLeavesForeign) && inForeignContent())) {
      // Inside svg and math nothing closes by itself, and "/>" closes the tag.
      if (!selfClosing) push(std::move(name));
      return;
    }
    if (name == "frameset" || (isOneOf(name, kTableParts) && tables_ == 0)) {
      // The parser mostly ignores these here: counted, but never closed, so
      // that closing them cannot take real elements along.
      push("?" + name);
      return;
    }
    if (name == "a" || name == "nobr") close(name);
    if (isOneOf(name, kClosesParagraph) || name == "li" || name == "dd" || name == "dt") {
      popTo({"p"}, [](std::string_view n) { return isScopeBoundary(n) || n == "button"; });
    }
    auto listItemStop = [](std::string_view n) { return isSpecial(n) && n != "address" && n != "div" && n != "p"; };
    if (name == "li") popTo({"li"}, listItemStop);
    if (name == "dd" || name == "dt") popTo({"dd", "dt"}, listItemStop);
    if (name == "td" || name == "th") {
      popTo({"td", "th"}, [](std::string_view n) { return n == "tr" || n == "table" || n == "template"; });
    }
    if (name == "tr") {
      popTo({"tr"}, [](std::string_view n) {
        return n == "tbody" || n == "thead" || n == "tfoot" || n == "table" || n == "template";
      });
    }
    if (name == "tbody" || name == "thead" || name == "tfoot") {
      popTo({"tbody", "thead", "tfoot"}, [](std::string_view n) { return n == "table" || n == "template"; });
    }
    if (name == "option" || name == "optgroup") {
      if (!stack_.empty() && stack_.back() == "option") pop();
      if (name == "optgroup" && !stack_.empty() && stack_.back() == "optgroup") pop();
    }
    if (isOneOf(name, kVoidElements) || name == "image") return;
    push(std::move(name));
  }

  void close(std::string_view name) {
    if (name == "html" || name == "body") return;  // the parser keeps them open
    if (name == "p") {
      popTo({"p"}, [](std::string_view n) { return isScopeBoundary(n) || n == "button"; });
    } else if (name == "li") {
      popTo({"li"}, [](std::string_view n) { return isScopeBoundary(n) || n == "ol" || n == "ul"; });
    } else if (isSpecial(name)) {
      popTo({name}, isScopeBoundary);
    } else {
      // Formatting and ordinary elements: past a block, the parser moves
      // elements around rather than closing them.
      popTo({name}, isSpecial);
    }
  }

  template <class Stop>
  void popTo(std::initializer_list<std::string_view> targets, Stop stop) {
    std::size_t limit = std::min(stack_.size(), kMaxCloseScan);
    for (std::size_t k = 1; k <= limit; ++k) {
      const std::string& name = stack_[stack_.size() - k];
      if (isOneOf(name, targets)) {
        while (k-- > 0) pop();
        return;
      }
      if (stop(name)) return;
    }
  }

  void push(std::string&& name) {
    if (name == "table" || name == "template") ++tables_;
    stack_.push_back(std::move(name));
  }

  void pop() {
    if (stack_.back() == "table" || stack_.back() == "template") --tables_;
    stack_.pop_back();
  }

  // Whether the parser is in svg or math content, judged from the top of the
  // stack; undecided within kMaxCloseScan, it answers HTML.
  bool inForeignContent() const {
    std::size_t limit = std::min(stack_.size(), kMaxCloseScan);
    for (std::size_t k = 1; k <= limit; ++k) {
      const std::string& name = stack_[stack_.size() - k];
      if (name == "svg" || name == "math") return true;
      if (isOneOf(name, kIntegrationPoints) || isOneOf(name, kLeavesForeign) || isSpecial(name)) return false;
    }
    return false;
  }

  std::vector<std::string> stack_;
  std::size_t tables_ = 0;  // table and template elements open
};

// Every block gumbo allocates for one parse, linked so that all of them go at
// once when we are done: gumbo's own destroy recurses once per level of
// nesting. Past its budget it jumps back out of the parser, since gumbo cannot
// survive a failed allocation; gumbo keeps no state outside its allocations
// that the jump could leave behind.
class ParseArena {
 public:
  explicit ParseArena(std::size_t budget) : budget_(budget) { head_.prev = head_.next = &head_; }
  ~ParseArena() {
    for (Block* b = head_.next; b != &head_;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  // The document with default options (but for where its memory comes
  // from), or null when gumbo fails or runs out of budget. It lives as long
  // as the arena and the text.
  GumboOutput* Parse(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    options.userdata = this;
    if (setjmp(overrun_) != 0) return nullptr;
    return gumbo_parse_with_options(&options, html.data(), html.size());
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;  // including this header
  };

  static void* allocate(void* self, std::size_t size) {
    auto* arena = static_cast<ParseArena*>(self);
    std::size_t total = sizeof(Block) + size;
    if (size > arena->budget_ || total > arena->budget_ - arena->used_) std::longjmp(arena->overrun_, 1);
    auto* block = static_cast<Block*>(std::malloc(total));
    if (block == nullptr) std::longjmp(arena->overrun_, 1);
    block->size = total;
    block->prev = &arena->head_;
    block->next = arena->head_.next;
    arena->head_.next->prev = block;
    arena->head_.next = block;
    arena->used_ += total;
    return block + 1;
  }

  static void release(void* self, void* ptr) {
    if (ptr == nullptr) return;
    auto* arena = static_cast<ParseArena*>(self);
    Block* block = static_cast<Block*>(ptr) - 1;
    block->prev->next = block->next;
    block->next->prev = block->prev;
    arena->used_ -= block->size;
    std::free(block);
  }

  Block head_{};
  std::size_t used_ = 0;
  std::size_t budget_;
  std::jmp_buf overrun_{};
};

bool isElement(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

GumboVector& childrenOf(GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}
const GumboVector& childrenOf(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// The name as serialisation spells it: lower case, but for SVG's camelCase
// names. gumbo keeps the names it does not know only in the source text.
std::string elementName(const GumboElement& element) {
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG && original.length > 0) {
    if (const char* fixed = gumbo_normalize_svg_tagname(&original)) return fixed;
  }
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  std::string name;
  for (char c : util::ToLowerASCII(std::string_view(original.data, original.length))) {
    if (c == '\0') {
      name += "\xEF\xBF\xBD";  // as the tokenizer reads it
    } else {
      name += c;
    }
  }
  return name;
}

std::string attributeName(const GumboAttribute& attribute) {
  std::string name = attribute.name;
  switch (attribute.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return "xlink:" + name;
    case GUMBO_ATTR_NAMESPACE_XML:
      return "xml:" + name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      return name == "xmlns" ? name : "xmlns:" + name;
    case GUMBO_ATTR_NAMESPACE_NONE:
      break;
  }
  return name;
}

bool isRemoved(const GumboElement& element) {
  return isOneOf(util::ToLowerASCII(elementName(element)), kRemovedElements);
}

// Browsers skip blanks and control characters in a scheme more freely than
// a trim would; removing all of them catches "java\tscript:" too.
bool runsScript(std::string_view url) {
  std::string squeezed;
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte != 0x7F) squeezed += c;
  }
  squeezed = util::ToLowerASCII(squeezed);
  return std::ranges::any_of(kScriptSchemes, [&](std::string_view s) { return squeezed.starts_with(s); });
}

bool keepAttribute(const GumboAttribute& attribute) {
  std::string key = util::ToLowerASCII(attributeName(attribute));
  // "ping" would tell a stranger when the owner follows a link.
  if (key.starts_with("on") || key == "srcdoc" || key == "srcset" || key == "ping") return false;
  return !isOneOf(key, kURLAttributes) || !runsScript(attribute.value);
}

// Drops in place the entries of a gumbo vector that keep() refuses. What is
// dropped stays in the arena until the end.
template <class T, class Keep>
void keepOnly(GumboVector& vector, Keep keep) {
  unsigned kept = 0;
  for (unsigned i = 0; i < vector.length; ++i) {
    auto* item = static_cast<T*>(vector.data[i]);
    if (keep(*item)) vector.data[kept++] = item;
  }
  vector.length = kept;
}

// Post-order, with a stack of our own: every child is cleaned before its
// parent is looked at, and nesting costs no call depth.
void cleanTree(GumboNode* root) {
  struct Frame {
    GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    GumboVector& children = childrenOf(top.node);
    if (top.next < children.length) {
      auto* child = static_cast<GumboNode*>(children.data[top.next++]);
      if (isElement(child)) stack.push_back({child, 0});
      continue;
    }
    GumboNode* node = top.node;
    stack.pop_back();
    keepOnly<GumboNode>(children, [](const GumboNode& c) { return !isElement(&c) || !isRemoved(c.v.element); });
    for (unsigned i = 0; i < children.length; ++i) static_cast<GumboNode*>(children.data[i])->index_within_parent = i;
    if (isElement(node)) keepOnly<GumboAttribute>(node->v.element.attributes, keepAttribute);
  }
}

constexpr std::string_view kNbsp = "\xC2\xA0";

void appendEscaped(std::string& out, std::string_view text, bool attributeMode) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (text.substr(i, 2) == kNbsp) {
      out += "&nbsp;";
      ++i;
    } else if (attributeMode && c == '"') {
      out += "&quot;";
    } else if (!attributeMode && c == '<') {
      out += "&lt;";
    } else if (!attributeMode && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

void appendStartTag(std::string& out, const std::string& name, const GumboElement& element) {
  out += '<';
  out += name;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    out += ' ';
    out += attributeName(*attribute);
    out += "=\"";
    appendEscaped(out, attribute->value, true);
    out += '"';
  }
  out += '>';
}

bool holdsRawText(const GumboNode* node) {
  return isElement(node) && node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
         isOneOf(elementName(node->v.element), kRawTextElements);
}

// The children of parent as HTML, by the fragment serialisation rules.
void serializeChildren(const GumboNode* parent, std::string& out) {
  struct Frame {
    const GumboNode* node;
    std::string name;  // empty for parent itself
    bool raw;          // its text goes out unescaped
    unsigned next;
  };
  std::vector<Frame> stack;
  stack.push_back({parent, "", holdsRawText(parent), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& children = childrenOf(top.node);
    if (top.next == children.length) {
      if (!top.name.empty()) out += "</" + top.name + ">";
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        std::string name = elementName(child->v.element);
        if (!name.empty()) appendStartTag(out, name, child->v.element);
        bool isVoid = child->v.element.tag_namespace == GUMBO_NAMESPACE_HTML && isOneOf(name, kVoidElements);
        if (!isVoid) stack.push_back({child, std::move(name), holdsRawText(child), 0});
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (top.raw) {
          out += child->v.text.text;
        } else {
          appendEscaped(out, child->v.text.text, false);
        }
        break;
      case GUMBO_NODE_COMMENT:
        out += "<!--";
        out += child->v.text.text;
        out += "-->";
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
}

const GumboNode* findBody(const GumboOutput* output) {
  const GumboNode* html = output->root;
  if (html == nullptr || !isElement(html)) return nullptr;
  const GumboVector& children = html->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY &&
        child->v.element.tag_namespace == GUMBO_NAMESPACE_HTML) {
      return child;
    }
  }
  return nullptr;
}

// Parse, clean and write; nothing when gumbo fails or runs out of budget.
std::optional<std::string> sanitizeDocument(std::string_view html) {
  ParseArena arena(kParseBaseBytes + kParseBytesPerInputByte * html.size());
  GumboOutput* output = arena.Parse(html);
  if (output == nullptr) return std::nullopt;
  cleanTree(output->document);
  std::string out;
  out.reserve(html.size());
  if (const GumboNode* body = findBody(output)) {
    serializeChildren(body, out);
  } else {
    const GumboDocument& document = output->document->v.document;
    if (document.has_doctype) out += "<!DOCTYPE " + std::string(document.name ? document.name : "") + ">";
    serializeChildren(output->document, out);
  }
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The child's answer: the length of the text in 8 bytes, then the text. It
// is complete once that many bytes are in, not at end of file: a child
// forked meanwhile by another thread may hold the pipe open.
std::optional<std::string> readAnswer(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string answer;
  std::uint64_t size = 0;
  char chunk[65536];
  for (;;) {
    if (answer.size() >= sizeof size) {
      std::memcpy(&size, answer.data(), sizeof size);
      if (answer.size() - sizeof size == size) return answer.substr(sizeof size);
      if (answer.size() - sizeof size > size) return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // ended short: the child died
    answer.append(chunk, static_cast<std::size_t>(n));
  }
}

// gumbo 0.10 aborts on some markup (svg or math content inside a table,
// among others), and one mail must not take the node down: the work runs in
// a child process, which also bounds its time. The child only computes,
// allocates and writes, which glibc keeps safe after fork in a threaded
// program.
std::optional<std::string> sanitizeApart(std::string_view html) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A failed assertion in gumbo would print to the node's log and leave a
    // core file; neither helps.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (int devNull = ::open("/dev/null", O_WRONLY); devNull >= 0) ::dup2(devNull, STDERR_FILENO);
    int code = 1;
    try {
      if (std::optional<std::string> clean = sanitizeDocument(html)) {
        std::uint64_t size = clean->size();
        std::string_view header(reinterpret_cast<const char*>(&size), sizeof size);
        if (writeAll(fds[1], header) && writeAll(fds[1], *clean)) code = 0;
      }
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::optional<std::string> clean = readAnswer(fds[0], std::chrono::steady_clock::now() + kSanitizeTimeLimit);
  ::close(fds[0]);
  if (!clean) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return clean;
}

}  // namespace

std::string SanitizeMailHTML(std::string_view html) {
  if (util::TrimSpace(html).empty()) return "";
  if (html.size() > kMaxParseInputBytes || !NestingGauge().Fits(html, kMaxNestingDepth)) return EscapeHTML(html);
  std::optional<std::string> clean = sanitizeApart(html);
  return clean ? std::move(*clean) : EscapeHTML(html);
}

}  // namespace korvel::mail
