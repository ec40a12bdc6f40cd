#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

void none(void) {}

void unnamed(int, char*) {}

int defaults(int a, int b = 2, int c = x + 1) { return a; }

void pointers(const char* s, char* const t, const char** pp) {}

void refs(std::vector<int>& v, const std::map<std::string, int>& m, std::string s) {}

void shared(std::shared_ptr<Foo> p, std::shared_ptr<const Foo> q) {}

void autos(auto x, auto& y) {}

void arrays(int a[10], void (*cb)(int)) {}

template <class... Args>
void pack(Args&&... args) {}

int* ptr() { return nullptr; }

std::optional<int> maybe() { return {}; }

auto trailing() -> int { return 1; }

int thrower(int v) {
    if (v) throw std::runtime_error("bad");
    return v;
}

int caught(int v) {
    try {
        throw std::runtime_error("bad");
    } catch (...) {
        return 0;
    }
}
