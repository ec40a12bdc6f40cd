export class Repo {
  save(): number {
    return 1;
  }

  store(a: number): number {
    this.save();
    return Math.max(a, 2);
  }
}
