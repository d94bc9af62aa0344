# Writes the build identity source: the project version, the first 12 hexadecimal digits of the
# source revision and the build time in UTC to the minute. The file is rewritten only when the
# revision (or version) changes, so an unchanged tree does not relink on every build; the time is
# that of the first build at the revision.
# Inputs: SOURCE_DIR, OUTPUT, VERSION.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD OUTPUT_VARIABLE rev
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "000000000000")
endif()
string(SUBSTRING "${rev}" 0 12 sha)
set(stamp "// version ${VERSION} revision ${sha}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} first LIMIT_COUNT 1)
  if(first STREQUAL stamp)
    return()
  endif()
endif()
string(TIMESTAMP built "%Y-%m-%d %H:%M UTC" UTC)
file(WRITE ${OUTPUT} "${stamp}
namespace kelvarin::server::build_info::data {
extern const char kVersion[] = \"${VERSION}\";
extern const char kSha[] = \"${sha}\";
extern const char kBuilt[] = \"${built}\";
}  // namespace kelvarin::server::build_info::data
")
