const Card = (props) => <Panel title={props.title} />;
export default Card;
