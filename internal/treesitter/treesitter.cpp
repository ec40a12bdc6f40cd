#include "internal/treesitter/treesitter.h"

#include <algorithm>
#include <limits>

extern "C" {
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_yaml(void);
const TSLanguage* tree_sitter_toml(void);
const TSLanguage* tree_sitter_markdown(void);
const TSLanguage* tree_sitter_sql(void);
const TSLanguage* tree_sitter_svelte(void);
}

namespace tessivane::treesitter {

namespace {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

}  // namespace

const TSLanguage* Language(Grammar g) {
  switch (g) {
    case Grammar::kGo:
      return tree_sitter_go();
    case Grammar::kTypeScript:
      return tree_sitter_typescript();
    case Grammar::kTsx:
      return tree_sitter_tsx();
    case Grammar::kJavaScript:
      return tree_sitter_javascript();
    case Grammar::kPython:
      return tree_sitter_python();
    case Grammar::kSwift:
      return tree_sitter_swift();
    case Grammar::kKotlin:
      return tree_sitter_kotlin();
    case Grammar::kJava:
      return tree_sitter_java();
    case Grammar::kRust:
      return tree_sitter_rust();
    case Grammar::kRuby:
      return tree_sitter_ruby();
    case Grammar::kC:
      return tree_sitter_c();
    case Grammar::kCpp:
      return tree_sitter_cpp();
    case Grammar::kCSharp:
      return tree_sitter_c_sharp();
    case Grammar::kPhp:
      return tree_sitter_php();
    case Grammar::kBash:
      return tree_sitter_bash();
    case Grammar::kLua:
      return tree_sitter_lua();
    case Grammar::kScala:
      return tree_sitter_scala();
    case Grammar::kElixir:
      return tree_sitter_elixir();
    case Grammar::kHtml:
      return tree_sitter_html();
    case Grammar::kCss:
      return tree_sitter_css();
    case Grammar::kYaml:
      return tree_sitter_yaml();
    case Grammar::kToml:
      return tree_sitter_toml();
    case Grammar::kMarkdown:
      return tree_sitter_markdown();
    case Grammar::kSql:
      return tree_sitter_sql();
    case Grammar::kSvelte:
      return tree_sitter_svelte();
  }
  return nullptr;
}

Point Node::Start() const {
  if (IsNull()) return {};
  TSPoint p = ts_node_start_point(n_);
  return {p.row, p.column};
}

Point Node::End() const {
  if (IsNull()) return {};
  TSPoint p = ts_node_end_point(n_);
  return {p.row, p.column};
}

Node Node::ChildByField(std::string_view name) const {
  if (IsNull()) return {};
  return Node(ts_node_child_by_field_name(n_, name.data(), static_cast<uint32_t>(name.size())));
}

std::string_view Node::FieldNameOfChild(uint32_t i) const {
  if (IsNull()) return {};
  const char* f = ts_node_field_name_for_child(n_, i);
  return f ? std::string_view(f) : std::string_view();
}

std::string_view Node::Text(std::string_view source) const {
  uint32_t a = StartByte(), b = EndByte();
  if (a > b || b > source.size()) return {};
  return source.substr(a, b - a);
}

base::Result<Tree> Tree::Parse(Grammar grammar, std::string_view source) {
  return Parse(Language(grammar), source);
}

std::vector<Node> Node::Children() const {
  std::vector<Node> out;
  if (IsNull()) return out;
  TSTreeCursor cur = ts_tree_cursor_new(n_);
  if (ts_tree_cursor_goto_first_child(&cur)) {
    do out.emplace_back(ts_tree_cursor_current_node(&cur));
    while (ts_tree_cursor_goto_next_sibling(&cur));
  }
  ts_tree_cursor_delete(&cur);
  return out;
}

std::vector<Node> Node::NamedChildren() const {
  std::vector<Node> out;
  if (IsNull()) return out;
  TSTreeCursor cur = ts_tree_cursor_new(n_);
  if (ts_tree_cursor_goto_first_child(&cur)) {
    do {
      TSNode c = ts_tree_cursor_current_node(&cur);
      if (ts_node_is_named(c)) out.emplace_back(c);
    } while (ts_tree_cursor_goto_next_sibling(&cur));
  }
  ts_tree_cursor_delete(&cur);
  return out;
}

size_t Depth(Node from, size_t cap) {
  if (from.IsNull()) return 0;
  TSTreeCursor cur = ts_tree_cursor_new(from.raw());
  size_t depth = 1, max = 1;
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cur)) {
      max = std::max(max, ++depth);
      if (max > cap) break;
      continue;
    }
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&cur)) {
      if (!ts_tree_cursor_goto_parent(&cur)) {
        done = true;
        break;
      }
      --depth;
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&cur);
  return max;
}

namespace {
bool parseProgress(TSParseState* state) {
  auto* ctx = static_cast<const base::Context*>(state->payload);
  return ctx && ctx->Done();  // true stops the parse
}
}  // namespace

base::Result<Tree> Tree::Parse(const TSLanguage* lang, std::string_view source,
                               const base::Context* ctx) {
  if (source.size() > std::numeric_limits<uint32_t>::max())
    return base::Fail("treesitter: source too large");
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser) return base::Fail("treesitter: cannot create a parser");
  return ParseWith(parser.get(), lang, source, ctx);
}

base::Result<Tree> Tree::ParseWith(TSParser* parser_ptr, const TSLanguage* lang,
                                   std::string_view source, const base::Context* ctx) {
  if (source.size() > std::numeric_limits<uint32_t>::max())
    return base::Fail("treesitter: source too large");
  if (!parser_ptr) return base::Fail("treesitter: cannot create a parser");
  struct Borrowed {
    TSParser* p;
    TSParser* get() const { return p; }
  } parser{parser_ptr};
  if (!lang || !ts_parser_set_language(parser.get(), lang))
    return base::Fail("treesitter: grammar does not match the runtime");
  Tree t;
  t.source_.assign(source);
  if (ctx) {
    if (auto err = ctx->Err()) return base::Fail(*err);
    TSInput input{};
    struct Text {
      const char* data;
      uint32_t size;
    } text{t.source_.data(), static_cast<uint32_t>(t.source_.size())};
    input.payload = &text;
    input.encoding = TSInputEncodingUTF8;
    input.read = [](void* payload, uint32_t byte, TSPoint, uint32_t* read) -> const char* {
      auto* tx = static_cast<Text*>(payload);
      if (byte >= tx->size) {
        *read = 0;
        return "";
      }
      *read = tx->size - byte;
      return tx->data + byte;
    };
    TSParseOptions options{const_cast<base::Context*>(ctx), &parseProgress};
    t.tree_.reset(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
    if (!t.tree_) {
      if (auto err = ctx->Err()) return base::Fail(*err);
      return base::Fail("treesitter: parse failed");
    }
    return t;
  }
  t.tree_.reset(ts_parser_parse_string(parser.get(), nullptr, t.source_.data(),
                                       static_cast<uint32_t>(t.source_.size())));
  if (!t.tree_) return base::Fail("treesitter: parse failed");
  return t;
}

Node Tree::Root() const {
  if (!tree_) return {};
  return Node(ts_tree_root_node(tree_.get()));
}

void Tree::Walk(const std::function<bool(const Node&)>& visit, Node from) const {
  if (from.IsNull()) from = Root();
  if (from.IsNull()) return;
  TSTreeCursor cur = ts_tree_cursor_new(from.raw());
  for (;;) {
    Node n(ts_tree_cursor_current_node(&cur));
    if (visit(n) && ts_tree_cursor_goto_first_child(&cur)) continue;
    // Next sibling, climbing up until one exists; the walk ends back at `from`.
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&cur)) {
      if (!ts_tree_cursor_goto_parent(&cur)) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&cur);
}

}  // namespace tessivane::treesitter
