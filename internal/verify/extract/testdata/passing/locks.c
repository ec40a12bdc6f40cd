#include <pthread.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int total;

void add(int n) {
  pthread_mutex_lock(&lock);
  total += n;
  pthread_mutex_unlock(&lock);
  total = 0;
}

void copy_into(char *dst, const char *src, size_t n) {
  memcpy(dst, src, n);
}

void read_all(char *buf, FILE *fp, size_t n) {
  fread(buf, 1, n, fp);
}

struct node { int value; pthread_mutex_t mu; };

void set_locked(struct node *p, int v) {
  pthread_mutex_lock(&p->mu);
  p->value = v;
  pthread_mutex_unlock(&p->mu);
}

void set_value(struct node *p, int v) {
  p->value = v;
}
