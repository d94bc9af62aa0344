// `ExecError`: the error of everything that runs a Cypher statement — operators, the evaluator,
// the built-in functions, aggregation and the write steps.
//
// Kinds are listed in their fixed order. Graph errors keep the wrapped value; the stored-value
// conversion error keeps its kind; every other kind carries a name or a text that its displayed
// form embeds.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"
#include "graph/error.h"
#include "proto/value_convert.h"

namespace kelvarin::exec {

class ExecError {
 public:
  enum class Kind {
    Graph,
    Apply,
    ValueConversion,
    MissingParameter,
    UnboundVariable,
    Type,
    Arithmetic,
    InvalidUuid,
    UnknownFunction,
    UnknownProcedure,
    UnknownFulltextIndex,
    FulltextQuery,
    Scorer,
    AggregateOutsideAggregation,
    DeleteWithRelationships,
    PackImmutable,
    Unsupported,
    Inference,
  };

  static ExecError graph(graph::GraphError e) { return ExecError(Kind::Graph, std::move(e)); }
  // The apply and scorer errors are carried by their text, which is all that is ever shown.
  static ExecError apply(std::string text) { return ExecError(Kind::Apply, std::move(text)); }
  static ExecError value_conversion(proto::PValueConversionError e) {
    return ExecError(Kind::ValueConversion, e);
  }
  static ExecError missing_parameter(std::string name) {
    return ExecError(Kind::MissingParameter, std::move(name));
  }
  static ExecError unbound_variable(std::string name) {
    return ExecError(Kind::UnboundVariable, std::move(name));
  }
  static ExecError type(std::string detail) { return ExecError(Kind::Type, std::move(detail)); }
  static ExecError arithmetic(std::string detail) {
    return ExecError(Kind::Arithmetic, std::move(detail));
  }
  static ExecError invalid_uuid(std::string text) {
    return ExecError(Kind::InvalidUuid, std::move(text));
  }
  static ExecError unknown_function(std::string name) {
    return ExecError(Kind::UnknownFunction, std::move(name));
  }
  static ExecError unknown_procedure(std::string name) {
    return ExecError(Kind::UnknownProcedure, std::move(name));
  }
  static ExecError unknown_fulltext_index(std::string name) {
    return ExecError(Kind::UnknownFulltextIndex, std::move(name));
  }
  static ExecError fulltext_query(std::string text) {
    return ExecError(Kind::FulltextQuery, std::move(text));
  }
  static ExecError scorer(std::string text) { return ExecError(Kind::Scorer, std::move(text)); }
  static ExecError aggregate_outside_aggregation() {
    return ExecError(Kind::AggregateOutsideAggregation, std::monostate{});
  }
  static ExecError delete_with_relationships() {
    return ExecError(Kind::DeleteWithRelationships, std::monostate{});
  }
  static ExecError pack_immutable() { return ExecError(Kind::PackImmutable, std::monostate{}); }
  static ExecError unsupported(std::string text) {
    return ExecError(Kind::Unsupported, std::move(text));
  }
  static ExecError inference(std::string text) {
    return ExecError(Kind::Inference, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The carried name or text; null for Graph, ValueConversion and the kinds without payload.
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  const graph::GraphError* graph_error() const { return std::get_if<graph::GraphError>(&payload_); }

  // E.g. "type error: NOT expects a boolean", "parameter $p is not set", "unknown function foo()".
  std::string display() const;

 private:
  template <typename P>
  ExecError(Kind k, P p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  std::variant<std::monostate, std::string, graph::GraphError, proto::PValueConversionError>
      payload_;
};

template <typename T>
using ExecResult = std::expected<T, ExecError>;

inline std::unexpected<ExecError> exec_fail(ExecError e) { return std::unexpected(std::move(e)); }

}  // namespace kelvarin::exec

KELVARIN_DISPLAY_FORMATTER(kelvarin::exec::ExecError);
