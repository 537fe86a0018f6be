/*
 * Reads a model record's members by key at the moment of each call and converts them through the
 * shared array and number readers, whose errors reach the caller unchanged.
 */
#include "quorvel/python/convert/model_mapping.hpp"

#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/convert/numbers.hpp"

namespace quorvel::python {

numeric::Vector ModelMapping::model_vector(const char* key) { return to_vector(member(key)); }
numeric::Matrix ModelMapping::model_matrix(const char* key) { return to_matrix(member(key)); }
double ModelMapping::model_number(const char* key) { return read_float(member(key), FloatRule::Float); }
std::int64_t ModelMapping::K() { return read_integer(member("K"), IntegerRule::Int); }

}  // namespace quorvel::python
