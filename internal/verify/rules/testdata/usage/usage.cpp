#include <stdexcept>

int parse(const char* s);

int safe(const char* s) {
    try {
        return parse(s);
    } catch (const std::invalid_argument& e) {
        return -1;
    } catch (...) {
        return -2;
    }
}
