/*
 * Builds the one-line text of an ExecError from its kind and payload. A single switch picks a
 * fixed sentence, embeds the carried text, or asks the wrapped error for its own display.
 */
#include "exec/error.h"

#include <fmt/core.h>

namespace kelvarin::exec {

std::string ExecError::display() const {
  // Stands in when text() is null, as for graph errors. Being a named const string, it makes both
  // arms of the conditional lvalues of one type, so t refers to the payload without a copy.
  const std::string empty;
  const std::string& t = text() ? *text() : empty;
  switch (kind_) {
    case Kind::Graph:
      // std::get throws if the payload holds another type; the factories set kind and payload
      // together.
      return std::get<graph::GraphError>(payload_).display();
    case Kind::Apply:
    case Kind::Scorer:
      return t;
    case Kind::ValueConversion:
      return fmt::format("value conversion: {}",
                         std::get<proto::PValueConversionError>(payload_).display());
    case Kind::MissingParameter:
      return fmt::format("parameter ${} is not set", t);
    case Kind::UnboundVariable:
      return fmt::format("variable '{}' is not bound", t);
    case Kind::Type:
      return fmt::format("type error: {}", t);
    case Kind::Arithmetic:
      return fmt::format("arithmetic error: {}", t);
    case Kind::InvalidUuid:
      return fmt::format("'{}' is not a valid uuid", t);
    case Kind::UnknownFunction:
      return fmt::format("unknown function {}()", t);
    case Kind::UnknownProcedure:
      return fmt::format("unknown procedure {}", t);
    case Kind::UnknownFulltextIndex:
      return fmt::format("unknown fulltext index '{}'", t);
    case Kind::FulltextQuery:
      return fmt::format("fulltext query error: {}", t);
    case Kind::AggregateOutsideAggregation:
      return "aggregate function used outside an aggregation context";
    case Kind::DeleteWithRelationships:
      return "cannot delete node with existing relationships (use DETACH DELETE)";
    case Kind::PackImmutable:
      return "normal Cypher cannot mutate Pack-tagged graph records";
    case Kind::Unsupported:
      return fmt::format("unsupported in read execution: {}", t);
    case Kind::Inference:
      return fmt::format("inference backend error: {}", t);
  }
  // The switch has no default, so compilers that check enum switches can report a kind left out.
  return "unknown execution error";
}

}  // namespace kelvarin::exec
