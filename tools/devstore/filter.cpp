// Tokenizer and recursive-descent parser of the record filter language.
#include "filter.hpp"

#include <cctype>

namespace quellhaven::devstore {
namespace {
using base::Error;

// Turns filter text into a tree of comparisons joined by && and ||. The Lexer cuts the text into
// tokens on demand, and the Parser holds exactly one token ahead in `current_`, deciding from its
// kind what to do next. Its methods mirror the grammar: an || chain is made of && chains, and
// those are made of comparisons or parenthesised expressions. An error from either class stops the
// parse at once and names a byte offset in the text.
struct Token {
  enum class Kind { End, Operand, Op, And, Or, Open, Close };
  Kind kind = Kind::End;
  Operand operand;             // Kind::Operand
  CompareOp op = CompareOp::Equal;  // Kind::Op
  std::size_t position = 0;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The cast is needed because std::isalpha is undefined for negative values, which bytes above 127
// have where char is signed.
bool startsName(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@'; }
// Dots and colons may appear inside a name but not start one, so a path such as "@a.b:c" is one
// token.
bool continuesName(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '.' || c == ':';
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Skips blanks, then reads one token and leaves `pos_` just behind it. At the end of the text it
  // returns an End token, and does so again on every further call.
  base::Result<Token> next() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    Token token;
    token.position = pos_;
    if (pos_ >= text_.size()) return token;
    char c = text_[pos_];
    // Looks one character ahead without running past the end of the text.
    auto two = [&](char second) { return pos_ + 1 < text_.size() && text_[pos_ + 1] == second; };

    if (c == '(' || c == ')') {
      token.kind = c == '(' ? Token::Kind::Open : Token::Kind::Close;
      ++pos_;
      return token;
    }
    if (c == '&' || c == '|') {
      if (!two(c)) return fail("expected \"" + std::string(2, c) + "\"");
      token.kind = c == '&' ? Token::Kind::And : Token::Kind::Or;
      pos_ += 2;
      return token;
    }
    if (c == '=' || c == '~' || c == '!' || c == '>' || c == '<') {
      token.kind = Token::Kind::Op;
      std::size_t length = 1;
      switch (c) {
        // '=' is complete in itself, so "a == 1" yields two operators, and the parser rejects the
        // second one at offset 3, where it wants an operand.
        case '=': token.op = CompareOp::Equal; break;
        case '~': token.op = CompareOp::Like; break;
        case '!':
          if (two('=')) token.op = CompareOp::NotEqual;
          else if (two('~')) token.op = CompareOp::NotLike;
          else return fail("unknown operator");
          length = 2;
          break;
        case '>':
          token.op = two('=') ? CompareOp::GreaterOrEqual : CompareOp::Greater;
          length = two('=') ? 2 : 1;
          break;
        default:
          token.op = two('=') ? CompareOp::LessOrEqual : CompareOp::Less;
          length = two('=') ? 2 : 1;
          break;
      }
      pos_ += length;
      return token;
    }
    token.kind = Token::Kind::Operand;
    if (c == '\'' || c == '"') return quoted(token, c);
    // A sign belongs to a number only when a digit follows directly; "-x" ends in "unexpected
    // character".
    if (isDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
      return number(token);
    }
    if (startsName(c)) {
      std::size_t start = pos_;
      while (pos_ < text_.size() && continuesName(text_[pos_])) ++pos_;
      std::string_view word = text_.substr(start, pos_ - start);
      // The three literals match in lower case only; "NULL" becomes a field name.
      if (word == "null") token.operand.kind = Operand::Kind::Null;
      else if (word == "true") token.operand.kind = Operand::Kind::True;
      else if (word == "false") token.operand.kind = Operand::Kind::False;
      else token.operand = Operand{Operand::Kind::Field, std::string(word)};
      return token;
    }
    return fail("unexpected character");
  }

 private:
  // A backslash escapes only the quote that opened the text: 'a\'b' gives a'b, while a backslash
  // before any other character is kept as it stands. `pos_` moves only on success, so an
  // unterminated text is reported at its opening quote.
  base::Result<Token> quoted(Token& token, char quote) {
    std::string value;
    for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '\\' && i + 1 < text_.size() && text_[i + 1] == quote) {
        value.push_back(quote);
        ++i;
      } else if (c == quote) {
        pos_ = i + 1;
        token.operand = Operand{Operand::Kind::Text, std::move(value)};
        return token;
      } else {
        value.push_back(c);
      }
    }
    return fail("unterminated text");
  }

  // Takes an optional sign, digits and an optional fraction that needs at least one digit: "-1.5"
  // passes, "1." fails. The number is kept as written, not converted.
  base::Result<Token> number(Token& token) {
    std::size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) return fail("malformed number");
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    }
    // A number must not run straight into a name or a second dot, so "12ab" and "1.2.3" are errors
    // rather than two tokens.
    if (pos_ < text_.size() && continuesName(text_[pos_])) return fail("malformed number");
    token.operand = Operand{Operand::Kind::Number, std::string(text_.substr(start, pos_ - start))};
    return token;
  }

  Error fail(const std::string& what) const { return Error{what + " at offset " + std::to_string(pos_)}; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  base::Result<std::optional<FilterNode>> parse() {
    if (auto r = advance(); !r) return r.error();
    // An empty or blank filter is not an error; it gives an empty optional.
    if (current_.kind == Token::Kind::End) return std::optional<FilterNode>{};
    auto tree = expression(0);
    if (!tree) return tree.error();
    // The expression must use up the whole text. In "a=1)" the parenthesis is left over and is
    // reported at offset 3.
    if (current_.kind != Token::Kind::End) return fail("unexpected token");
    return std::optional<FilterNode>(std::move(*tree));
  }

 private:
  // Replaces `current_`, so whatever is needed from the old token must be taken out first, as
  // term() does with its operands.
  base::Result<void> advance() {
    auto token = lexer_.next();
    if (!token) return token.error();
    current_ = std::move(*token);
    return {};
  }

  // One level of && or || chain; `joinOr` picks which.
  base::Result<FilterNode> chain(int depth, bool joinOr) {
    // The || level calls this same method for its && parts, so && binds tighter: "a=1 || b=2 &&
    // c=3" becomes an Or of a=1 and an And of the other two.
    auto first = joinOr ? chain(depth, false) : term(depth);
    if (!first) return first;
    Token::Kind joiner = joinOr ? Token::Kind::Or : Token::Kind::And;
    // A single part is returned as it is, without a node around it. Longer chains stay flat: three
    // parts joined by && make one And with three children.
    if (current_.kind != joiner) return first;
    FilterNode node;
    node.kind = joinOr ? FilterNode::Kind::Or : FilterNode::Kind::And;
    node.children.push_back(std::move(*first));
    while (current_.kind == joiner) {
      if (auto r = advance(); !r) return r.error();
      auto next = joinOr ? chain(depth, false) : term(depth);
      if (!next) return next;
      node.children.push_back(std::move(*next));
    }
    return node;
  }

  base::Result<FilterNode> expression(int depth) { return chain(depth, true); }

  base::Result<FilterNode> term(int depth) {
    if (current_.kind == Token::Kind::Open) {
      // Only parentheses raise `depth`, so this check bounds the recursion. Exactly
      // kMaxFilterDepth nested pairs are accepted.
      if (depth >= kMaxFilterDepth) return fail("too deeply nested");
      if (auto r = advance(); !r) return r.error();
      auto inner = expression(depth + 1);
      if (!inner) return inner;
      if (current_.kind != Token::Kind::Close) return fail("expected \")\"");
      if (auto r = advance(); !r) return r.error();
      // Parentheses leave no node of their own; they only shape the tree.
      return inner;
    }
    FilterNode node;
    if (current_.kind != Token::Kind::Operand) return fail("expected a field or value");
    node.left = std::move(current_.operand);
    if (auto r = advance(); !r) return r.error();
    if (current_.kind != Token::Kind::Op) return fail("expected an operator");
    node.op = current_.op;
    if (auto r = advance(); !r) return r.error();
    if (current_.kind != Token::Kind::Operand) return fail("expected a field or value");
    node.right = std::move(current_.operand);
    if (auto r = advance(); !r) return r.error();
    return node;
  }

  // Reports where the token at hand starts, whereas the Lexer's own version reports where reading
  // stopped.
  Error fail(const std::string& what) const {
    return Error{what + " at offset " + std::to_string(current_.position)};
  }

  Lexer lexer_;
  Token current_;
};

}  // namespace

// The length is checked in bytes before any parsing; a filter of exactly kMaxFilterLength bytes is
// still accepted.
base::Result<std::optional<FilterNode>> parseFilter(std::string_view filter) {
  if (filter.size() > kMaxFilterLength) return Error{"filter is longer than " + std::to_string(kMaxFilterLength) + " bytes"};
  return Parser(filter).parse();
}

}  // namespace quellhaven::devstore
