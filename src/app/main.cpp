// engine: the ASIO engine a drum application starts as its child process.
// It speaks the line protocol on standard input and output and takes no
// arguments.
#include "app/request_loop.hpp"

int main() {
    return vh::runEngine();
}
