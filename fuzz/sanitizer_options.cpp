// Sanitizer settings shared by every fuzz target.

// UndefinedBehaviorSanitizer reports would otherwise be printed and passed
// over; a finding must stop the run so that libFuzzer keeps its input.
extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}
