export function App({ user }) {
  return <Layout><UI.Button onClick={() => track(user)} /><div /></Layout>;
}
