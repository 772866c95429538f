// The trivial one-shot plugin of bench_plugins: reads its standard input to
// the end and answers one fixed HTTP/1.1 reply.
#include <unistd.h>

int main() {
    char buf[4096];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return ::write(1, reply, sizeof reply - 1) == sizeof reply - 1 ? 0 : 1;
}
