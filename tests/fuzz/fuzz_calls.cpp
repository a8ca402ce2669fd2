// The table of trel_fuzz's functions, made from the API list: each function called with
// arguments made by its parameters' types and kinds, and its answer checked by its type.
#include "fuzz_calls.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/trel_api.h"
#include "api/trel_api_list.hpp"
#include "services/qorequest/QoRequestManager.hpp"

namespace trel::fuzz {
namespace {

// Only a type with no specialisation below reaches this template. The condition depends on T, so
// the assertion fires when such a parameter is first used, not when the template is defined.
template <class T> struct Arg {
    static_assert(sizeof(T) == 0, "a parameter type of api/trel_api.def has no generator here: "
                                  "add an Arg specialisation in tests/fuzz/fuzz_calls.cpp");
};
template <> struct Arg<const char *> {
    static const char *make(Run &r, const Function &f, std::size_t i) {
        return r.text(kind_of(f.params[i]));
    }
};
// Each int parameter comes from the same generator, whether it is an id or a plain number. Only
// the function's family is passed on, not the parameter's kind.
template <> struct Arg<int> {
    static int make(Run &r, const Function &f, std::size_t) { return r.integer(f.family); }
};
template <> struct Arg<bool> {
    static bool make(Run &r, const Function &, std::size_t) { return r.boolean(); }
};
template <> struct Arg<size_t *> {
    static size_t *make(Run &r, const Function &, std::size_t) { return r.length_pointer(); }
};

template <class... P, std::size_t... I>
std::tuple<P...> make_args(Run &r, const Function &f, std::index_sequence<I...>) {
    return std::tuple<P...>{Arg<P>::make(r, f, I)...}; // braces: made left to right
}

// Called once the function has returned, and before r.end_call(), because it prints the arguments
// noted in r.args.
void trace(const Function &f, const Run &r, const std::string &answer) {
    if (global().trace)
        std::fprintf(stderr, "call %s(%s)%s\n", std::string(f.name).c_str(), r.args.c_str(),
                     answer.c_str());
}

// What the harness checks after a call, by the answer's type and the function's name.
void after_void(Run &r, const Function &f, std::optional<int> idArg) {
    if (f.name.ends_with("_delete_request") && idArg) {
        int id = *idArg;
        if (QoRequestManager::shared().getRequestStatus(id) != -1)
            fail(std::string(f.name) + "(" + std::to_string(id) + ") left the id registered");
        // Moving the id from live to deleted keeps clean_up from deleting it a second time and
        // makes later status calls in this input expect -1. An id that is not in live is not
        // recorded.
        for (auto it = r.live.begin(); it != r.live.end(); ++it)
            if (it->id == id) {
                r.live.erase(it);
                r.deleted.push_back(id);
                break;
            }
    }
}

void after_int(Run &r, const Function &f, std::optional<int> idArg, int answer) {
    // Zero and negative answers are not recorded as requests. The family is kept beside the id
    // because clean_up builds the delete function's name from it.
    if (f.name.find("_create_request_") != std::string_view::npos && answer > 0) {
        r.live.push_back({answer, f.family});
        global().maxId = std::max(global().maxId, answer);
        if (f.name == "qohttps_create_request_https") {
            // Two lists with different lifetimes: r.https covers this input's transfers, while
            // httpsInFlight is global and also covers those left over from earlier inputs.
            r.https.push_back(answer);
            global().httpsInFlight.push_back(answer);
        }
    }
    if (f.name.ends_with("_get_request_status") && idArg) {
        int id = *idArg;
        // Deleted ids are looked up in this input's list and among the stale ids of earlier
        // inputs. This relies on ids not being issued twice: a new request with a stale id's
        // number would be reported here.
        bool gone =
            id <= 0 || std::find(r.deleted.begin(), r.deleted.end(), id) != r.deleted.end() ||
            std::find(global().stale.begin(), global().stale.end(), id) != global().stale.end();
        if (gone && answer != -1)
            fail(std::string(f.name) + "(" + std::to_string(id) +
                 ") of a deleted or never "
                 "issued id gave " +
                 std::to_string(answer));
    }
}

// A null text is an accepted answer, unlike a null response body, which fails in body().
void after_text(const Function &, const char *answer) {
    if (answer)
        (void)std::strlen(answer); // readable to its end
}

// The empty case needs its own constexpr branch, since an empty tuple has no element 0 to name.
// The result tells run() whether the first argument can be taken as an id.
template <class... P> constexpr bool first_is_int() {
    if constexpr (sizeof...(P) == 0)
        return false;
    else
        return std::is_same_v<std::tuple_element_t<0, std::tuple<P...>>, int>;
}

template <auto F> struct Call;

// Matches noexcept functions only, so a listed function without noexcept does not compile. Each
// function gets its own run() with one common signature, which is what lets Function::call point
// to any of them.
template <class R, class... P, R (*F)(P...) noexcept> struct Call<F> {
    static void run(Run &r, const Function &f) {
        // This exact signature takes its own path because neither char * nor a plain size_t has an
        // Arg generator.
        if constexpr (std::is_same_v<std::tuple<P...>, std::tuple<char *, size_t>>) {
            out_buffer(r, f);
        } else {
            std::tuple<P...> args = make_args<P...>(r, f, std::index_sequence_for<P...>{});
            std::optional<int> idArg;
            if constexpr (first_is_int<P...>())
                idArg = std::get<0>(args);
            count_call();
            if constexpr (std::is_void_v<R>) {
                std::apply(F, args);
                trace(f, r, "");
                after_void(r, f, idArg);
            } else {
                R answer = std::apply(F, args);
                if constexpr (std::is_same_v<R, int>) {
                    trace(f, r, " = " + std::to_string(answer));
                    after_int(r, f, idArg, answer);
                } else if constexpr (std::is_same_v<R, bool>) {
                    trace(f, r, answer ? " = true" : " = false");
                } else if constexpr (std::is_same_v<R, double>) {
                    trace(f, r, " = " + std::to_string(answer));
                    // Only NaN is refused; an infinity passes.
                    if (std::isnan(answer))
                        fail(std::string(f.name) + " gave NaN");
                } else if constexpr (std::is_same_v<R, const char *>) {
                    trace(f, r, " = " + shown(answer));
                    after_text(f, answer);
                } else if constexpr (std::is_same_v<R, const void *>) {
                    body(r, f, answer);
                } else {
                    static_assert(sizeof(R) == 0, "a result type without a check: add one here");
                }
            }
        }
        // Comes after the checks, which still read this call's r.args, r.outBuffer and
        // r.lengthSlot.
        r.end_call();
    }

    // size_t f(char *buffer, size_t capacity): exactly `capacity` bytes written, the text and
    // then NULs; the answer is the text's length, at most the capacity; a null buffer gives 0.
    static void out_buffer(Run &r, const Function &f) {
        if constexpr (std::is_same_v<std::tuple<P...>, std::tuple<char *, size_t>>) {
            // One byte decides two things: its remainder by 8 picks the capacity, and a value from
            // 0xF0 up makes the buffer null. For example 0xF3 is 243, remainder 3, so the next
            // byte is the capacity and it is passed with a null buffer.
            std::uint8_t how = r.in.u8();
            std::size_t capacity = 0;
            switch (how % 8) {
            case 0:
                capacity = 4096;
                break;
            case 1:
                capacity = 0;
                break;
            case 2:
                capacity = 1;
                break;
            case 3:
                capacity = r.in.u8();
                break;
            case 4:
                capacity = r.in.u16();
                break;
            case 5:
                capacity = (std::size_t{1} << 20) + 7;
                break;
            default:
                capacity = 2 + r.in.u8() % 64;
                break;
            }
            bool null = how >= 0xF0;
            char *buffer = nullptr;
            if (!null) {
                // +1: new[0] is legal.
                r.outBuffer = std::make_unique_for_overwrite<char[]>(capacity + 1);
                buffer = r.outBuffer.get();
                // The filler is not NUL, so a byte the function failed to write shows up below.
                // With capacity 4 and the text "ab", the buffer must end as a, b, NUL, NUL, # and
                // the answer must be 2.
                std::memset(buffer, '#', capacity + 1);
            }
            r.note(null ? "null" : "buffer");
            r.note(std::to_string(capacity));
            count_call();
            std::size_t n = F(buffer, capacity);
            trace(f, r, " = " + std::to_string(n));
            if (null && n != 0)
                fail(std::string(f.name) + " with a null buffer gave " + std::to_string(n));
            // Has to precede the two buffer checks: with n above the capacity, capacity - n would
            // wrap round to a huge length.
            if (n > capacity)
                fail(std::string(f.name) + " gave a length over the capacity");
            if (buffer && !no_nul_in(buffer, n))
                fail(std::string(f.name) + ": a NUL inside the text it counted");
            // A text that fills the buffer leaves zero bytes to check here, so it needs no closing
            // NUL.
            if (buffer && !all_nul(buffer + n, capacity - n))
                fail(std::string(f.name) + ": the buffer is not NUL after the text");
            if (buffer && buffer[capacity] != '#')
                fail(std::string(f.name) + " wrote past the capacity");
        }
    }

    // const void *f(int id, size_t *length): the body and its length; without one "" and the
    // length untouched.
    static void body(Run &r, const Function &f, const void *answer) {
        const char *bytes = static_cast<const char *>(answer);
        trace(f, r, answer ? "" : " = null");
        if (!bytes)
            fail(std::string(f.name) + " gave null");
        if (!r.lengthGiven)
            return; // its length went nowhere: nothing to read it by
        // The slot still holding its unset mark means the function did not write a length, which
        // is allowed only together with an empty body.
        if (r.lengthSlot == Run::kLengthUnset) {
            if (bytes[0] != '\0')
                fail(std::string(f.name) + " gave bytes without their length");
            return;
        }
        read_all(bytes, r.lengthSlot); // readable to its length
    }
};

// "qohttps_create_request_https" gives "qohttps"; a name without an underscore is its own family.
constexpr std::string_view family_of(std::string_view name) {
    return name.substr(0, name.find('_'));
}

// Every function of the API list, in its order; those that end the process have no caller.
#define TREL_API(R, name, P, outcome, neutral, kinds)                                              \
    Function{#name, family_of(#name), api::params::name,                                           \
             api::Outcome::outcome == api::Outcome::ends_process ? nullptr : &Call<&name>::run},
constexpr Function kListed[] = {
#include "api/trel_api.def"
};
#undef TREL_API

constexpr std::size_t count_callable() {
    std::size_t n = 0;
    for (const Function &f : kListed)
        n += f.call != nullptr;
    return n;
}

// Built at compile time in two passes, because the array's size must be known before it is filled.
// Entries without a caller are dropped, so users of this table can call f.call without a null
// check. The list's order fixes each index, so adding, removing or moving a function changes what
// saved inputs call.
constexpr auto kCallable = [] {
    std::array<Function, count_callable()> out{};
    std::size_t i = 0;
    for (const Function &f : kListed)
        if (f.call)
            out[i++] = f;
    return out;
}();
// Bytes 0xF8 to 0xFD are device events, so a function at such an index could not be picked by its
// own byte. Other bytes wrap round: with 100 functions, byte 205 picks number 5.
static_assert(kCallable.size() < 0xF8, "a step's byte picks a function below 0xF8");

} // namespace

std::size_t callable_count() {
    return kCallable.size();
}

// The index is not checked; the caller reduces it modulo callable_count().
const Function &callable(std::size_t i) {
    return kCallable[i];
}

// Null also for a listed function that ends the process. clean_up relies on null to fall back to
// qohttps_delete_request for a family without a delete function of its own.
const Function *find_function(std::string_view name) {
    for (const Function &f : kCallable)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Calls a function with arguments given here rather than from the input (the clean-up).
void call_with_id(std::string_view name, int id) {
    // An id argument from a zero byte is the latest live id; put the wanted one there.
    Run r(nullptr, 0);
    // The id goes into this temporary Run, so the bookkeeping in after_void changes only its
    // lists. clean_up can therefore loop over its own r.live while calling this.
    r.live.push_back({id, family_of(name)});
    if (const Function *f = find_function(name))
        f->call(r, *f);
}

} // namespace trel::fuzz
