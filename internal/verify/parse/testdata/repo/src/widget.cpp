namespace ui {
class Widget {
  void draw() { ns::paint(this); this->flush(); }
};
}
void Widget::resize(int w) { auto* p = new Frame<int>(); }
