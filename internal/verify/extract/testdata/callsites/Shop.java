class Shop {
    void checkout(Cart cart, int qty) {
        if (cart == null || qty <= 0) {
            throw new IllegalArgumentException("cart");
        }
        Order order = new Order(cart, qty);
        repo.save(order);
        this.audit.record(order.id(), -1);
    }
}
