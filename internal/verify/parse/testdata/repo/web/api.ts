/** Loads one user. */
export const loadUser = async (id: string): Promise<User> => {
  const res = await fetchUser(id).then(show);
  return items.map(format).filter((u) => isOk(u));
};

export class Store {
  constructor(private db: Db) {}
  save({ a, b: c }: Item, ...rest: Item[]): void {
    this.db.write(a);
    new Writer(c);
  }
}
