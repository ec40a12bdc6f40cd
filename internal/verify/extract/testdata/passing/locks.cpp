#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

class Queue {
 public:
  void push(int v) {
    std::lock_guard<std::mutex> guard(mu_);
    items_.push_back(v);
    this->size_ = items_.size();
  }

  int peek() {
    std::shared_lock<std::shared_mutex> lock(rw_);
    return this->head_;
  }

  void unguarded(int v) {
    this->size_ = v;
  }

  void run(int n) {
    std::thread t(work, n);
    t.join();
  }

 private:
  std::mutex mu_;
  std::shared_mutex rw_;
  std::vector<int> items_;
  int size_;
  int head_;
};

void fill(std::vector<int>& out, int v) {
  out.push_back(v);
  std::sort(out.begin(), out.end());
}
