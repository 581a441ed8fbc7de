# cmake -DREADME=README.md -DPROGRAM_DIR=examples/consumer -P CheckReadmeExamples.cmake
# Fails unless the README shows every program of PROGRAM_DIR verbatim in a ```cpp block, so that the
# README never drifts from the code that ./dev test builds and runs.
file(READ "${README}" readme)
file(GLOB programs "${PROGRAM_DIR}/*.cpp")
if(NOT programs)
  message(FATAL_ERROR "no program in ${PROGRAM_DIR}")
endif()
foreach(program IN LISTS programs)
  file(READ "${program}" text)
  string(FIND "${readme}" "```cpp\n${text}```\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${README} does not show ${program} as it stands: copy the file into its ```cpp block")
  endif()
endforeach()
