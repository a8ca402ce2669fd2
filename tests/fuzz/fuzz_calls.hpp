// The functions trel_fuzz calls: every function of the API list that returns, in the list's
// order, each with its caller (fuzz_calls.cpp).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "api/trel_api_list.hpp"
#include "fuzz_run.hpp"

namespace trel::fuzz {

struct Function {
    std::string_view name;
    std::string_view family;            // the prefix before the first '_': "qohttps", "gkw", ...
    std::span<const api::Param> params; // what each parameter is about, from the API list
    // Makes the arguments from the input, calls, checks the answer.
    void (*call)(Run &, const Function &);
};

// The functions a step's byte picks from (fewer than 0xF8).
std::size_t callable_count();
const Function &callable(std::size_t i);

// The function of that name, or null.
const Function *find_function(std::string_view name);

// Calls a function with the id given here rather than from the input (the clean-up).
void call_with_id(std::string_view name, int id);

} // namespace trel::fuzz
