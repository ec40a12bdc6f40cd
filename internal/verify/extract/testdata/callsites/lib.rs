pub async fn sync(client: &Client, id: u64) -> Result<(), Error> {
    assert!(id > 0);
    let resp = client.get(id).await?;
    let body = resp.text().await?;
    if body.is_empty() {
        return Err(Error::Empty);
    }
    store::save(&body, id)?;
    Ok(())
}
